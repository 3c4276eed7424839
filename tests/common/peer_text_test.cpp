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

// A refused name is shown as the name it was: its control characters written out, not dropped.
TEST(PeerText, EscapedTextNamesItsControlCharacters) {
    struct Case {
        std::string text;
        size_t max_chars;
        std::string expected;
    };
    const Case cases[] = {
        {"line\nbreak.txt", 200, "line\\nbreak.txt"},
        {std::string("a\r\t\x1b\0b", 6), 200, "a\\r\\t\\x1b\\x00b"},
        {"\x7f|\xc2\x85|\xc2\xa0", 200, "\\x7f|\\u0085|\xc2\xa0"},  // C1 controls; U+00A0 stays
        {"back\\slash", 200, "back\\slash"},
        {"a\xffz", 200, "a\xef\xbf\xbdz"},
        {"жжжжж", 3, "жжж"},
        {"ab\ncd", 3, "ab"},  // an escape is never cut in two
        {"ab\ncd", 4, "ab\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_peer_text(c.text, c.max_chars), c.expected) << c.text;
    }
    // 200 characters at most, escapes counted as written.
    std::string hundred_escapes;
    for (int i = 0; i < 100; ++i) {
        hundred_escapes += "\\n";
    }
    EXPECT_EQ(escape_peer_text(std::string(150, '\n')), hundred_escapes);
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
