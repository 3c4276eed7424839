/*
 * Draws a password by rejection sampling, so that the remainder by 31 favours no character.
 */
#include "net/one_time_password.h"

#include <cstdint>

#include "common/random.h"

namespace quorvane::net {

std::string new_one_time_password() {
    static_assert(kOneTimePasswordAlphabet.size() == 31);
    constexpr unsigned kLimit = 8 * 31;
    std::string password;
    while (password.size() < kOneTimePasswordLength) {
        uint8_t byte = 0;
        quorvane::random_bytes({&byte, 1});
        // Kept, bytes 248 to 255 would give the first eight characters a ninth chance.
        if (byte >= kLimit) {
            continue;
        }
        password.push_back(kOneTimePasswordAlphabet[byte % 31]);
    }
    return password;
}

}  // namespace quorvane::net
