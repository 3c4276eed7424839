/*
 * Draws 2000 passwords and checks their length, their alphabet and that they hardly ever repeat.
 */
#include <set>

#include <gtest/gtest.h>

#include "net/one_time_password.h"

namespace quorvane::net {
namespace {

TEST(OneTimePassword, SixCharactersCoveringTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> passwords;
    for (int i = 0; i < 2000; ++i) {
        const std::string password = new_one_time_password();
        ASSERT_EQ(password.size(), 6u);
        for (const char c : password) {
            ASSERT_NE(kOneTimePasswordAlphabet.find(c), std::string_view::npos) << password;
            seen.insert(c);
        }
        passwords.insert(password);
    }
    // 12000 draws reach every one of the 31 characters (and never i, l, o, 0 or 1).
    EXPECT_EQ(seen.size(), 31u);
    for (const char excluded : {'i', 'l', 'o', '0', '1'}) {
        EXPECT_EQ(seen.count(excluded), 0u);
    }
    // Up to nine repeats pass. Six characters out of 31 give 31^6, about 887 million passwords, so
    // uniform draws would rarely repeat even once in 2000.
    EXPECT_GT(passwords.size(), 1990u);
}

}  // namespace
}  // namespace quorvane::net
