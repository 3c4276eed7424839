/*
 * Checks how errors gather context on their way up and keep their kind. A small chain of helpers
 * fails at the bottom, and the tests read the resulting error from the outside in.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

Result<int> parse_positive(int value) {
    if (value <= 0) {
        return failf("не положительное: {}", value);
    }
    return value;
}

Result<int> doubled(int value) {
    // On failure this returns at once with the context in front, so the doubling runs just for a
    // checked value: 4 gives 8, -1 gives an error.
    int checked = QV_TRY_CTX(parse_positive(value), "удвоение");
    return checked * 2;
}

// Kinds of a layer of their own, as each layer declares the ones it raises.
constexpr ErrorKind::Name kRefusedName{"refused"};
constexpr ErrorKind::Name kFinalName{"final"};
constexpr ErrorKind kRefused{kRefusedName};
constexpr ErrorKind kFinal{kFinalName};

Status rejected() {
    return fail("Неверный пароль", kRefused);
}

TEST(Error, ChainJoinsOutermostFirstAndKeepsKinds) {
    auto ok = doubled(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 8);

    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    // `message` is the outermost layer alone, `root` the innermost, and `full` joins them with a
    // colon.
    EXPECT_EQ(bad.error().message(), "удвоение");
    EXPECT_EQ(bad.error().full(), "удвоение: не положительное: -1");
    EXPECT_EQ(bad.error().root(), "не положительное: -1");

    auto wrapped = with_context(rejected(), "Не удалось запустить сеанс");
    ASSERT_FALSE(wrapped);
    // The kind was set on the inner error and must still be found through the added context.
    EXPECT_TRUE(wrapped.error().is(kRefused));
    EXPECT_FALSE(wrapped.error().is(kFinal));
    EXPECT_EQ(wrapped.error().full(), "Не удалось запустить сеанс: Неверный пароль");
}

}  // namespace
}  // namespace quorvane
