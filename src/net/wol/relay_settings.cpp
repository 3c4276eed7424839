/*
 * Checks the relay address and key a user typed into a wake profile, before any connection is
 * tried. The address is tested for its form alone and is not resolved here.
 */
#include "net/wol/relay_settings.h"

#include <algorithm>

#include "common/hex.h"
#include "common/utf8.h"
#include "common/white_space.h"

namespace quorvane::net::wol {
namespace {

using quorvane::fail;

// Steps through the text one UTF-8 character at a time, so that white space outside ASCII is found
// too. A step is at least one byte, which keeps the loop moving on malformed input.
bool has_white_space(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 1;
        const auto code = quorvane::decode_utf8_char(text.substr(at), length);
        if (code && quorvane::is_white_space(*code)) {
            return true;
        }
        at += std::max<size_t>(length, 1);
    }
    return false;
}

}  // namespace

quorvane::Status check_relay_settings(const Relay& relay) {
    const std::string_view server = quorvane::trim_white_space(relay.server);
    bool usable = !server.empty() && server.size() <= 253 && !has_white_space(server);
    for (const char c : server) {
        usable = usable && c != '#' && c != '/' && c != '\\' && c != '@';
    }
    if (!usable) {
        return fail("Укажите адрес посредника, например 192.168.1.20:26661");
    }
    // The key's value is dropped here; just its error matters.
    QV_TRY(parse_relay_key(relay.key));
    return {};
}

quorvane::Result<RelayKey> parse_relay_key(std::string_view text) {
    const std::string_view trimmed = quorvane::trim_white_space(text);
    const bool all_hex = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    // Once this has passed, decode_hex has 64 valid digits to turn into exactly the 32 bytes of
    // the key, which is why its result is used below without a test.
    if (trimmed.size() != 64 || !all_hex) {
        return fail("Ключ посредника: нужны 64 шестнадцатеричных символа");
    }
    const auto bytes = quorvane::decode_hex(trimmed);
    RelayKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
        return fail("Пустой ключ посредника");
    }
    return key;
}

}  // namespace quorvane::net::wol
