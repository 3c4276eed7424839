#include <gtest/gtest.h>

#include "common/peer_text.h"

namespace quorvane {
namespace {

TEST(PeerText, ControlCharactersGoAndTheTextIsCutByCharacters) {
    struct Case {
        std::string text;
        size_t max_chars;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", 10, "plain"},
        {"line\nbreak\r\x1b[2J\t!", 100, "linebreak[2J!"},
        {"\x7f\xc2\x80\xc2\x9f|\xc2\xa0|", 100, "|\xc2\xa0|"},  // C1 controls; U+00A0 stays
        {"\n\t\x01", 100, ""},
        {"жжжжж", 3, "жжж"},                                // characters, not bytes
        {"a\n\nbc", 2, "ab"},                               // what was removed does not count
        {"a\xff\xc0z", 100, "a\xef\xbf\xbd\xef\xbf\xbdz"},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_control_chars(c.text, c.max_chars), c.expected) << c.text;
    }
}

TEST(PeerText, SanitizedTextKeepsTwoHundredCharacters) {
    const std::string long_text(300, 'x');
    EXPECT_EQ(sanitize_peer_text(long_text), std::string(200, 'x'));
    std::string cyrillic;
    for (int i = 0; i < 250; ++i) {
        cyrillic += "я\n";
    }
    const std::string cleaned = sanitize_peer_text(cyrillic);
    EXPECT_EQ(cleaned.size(), 400u);  // 200 characters of 2 bytes, no line feeds
    EXPECT_EQ(cleaned.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quorvane
