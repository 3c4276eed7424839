#include "net/catalog/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"

namespace quorvane::net::catalog {
namespace {

std::span<const uint8_t> bytes_of(const std::string& text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(BuildHash, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(bytes_of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Pieces that straddle the 64-byte block edges, empty ones among them,
    // give the digest of the whole and agree with the common hash.
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data.push_back(static_cast<char>(i * 7));
    }
    Sha256 pieces;
    quorvane::Sha256 common;
    size_t at = 0;
    for (const size_t size : {0u, 1u, 63u, 0u, 65u, 128u, 300u, 443u}) {
        pieces.add(bytes_of(data).subspan(at, size));
        at += size;
    }
    ASSERT_EQ(at, data.size());
    common.add(bytes_of(data));
    const std::string whole = hex_string(common.finish());
    EXPECT_EQ(hex_string(pieces.finish()), whole);
    EXPECT_EQ(sha256_hex(bytes_of(data)), whole);
}

}  // namespace
}  // namespace quorvane::net::catalog
