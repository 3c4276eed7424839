#include <set>

#include <gtest/gtest.h>

#include "common/random.h"

namespace quorvane {
namespace {

TEST(Random, DrawsDifferentValuesAcrossAllBits) {
    std::set<uint64_t> seen;
    uint64_t ored = 0;
    uint64_t anded = ~uint64_t{0};
    for (int i = 0; i < 64; ++i) {
        const uint64_t value = random_u64();
        seen.insert(value);
        ored |= value;
        anded &= value;
    }
    EXPECT_EQ(seen.size(), 64u);
    // Every byte of the 8 is used: no bit stays fixed over 64 draws.
    EXPECT_EQ(ored, ~uint64_t{0});
    EXPECT_EQ(anded, 0u);
}

}  // namespace
}  // namespace quorvane
