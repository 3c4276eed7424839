/*
 * Checks that local paths survive conversion to file URIs and back, and that parsing a mixed list
 * keeps only well-formed local file URIs, in order.
 */
#include "os/x11/uri_list.h"

#include <gtest/gtest.h>

namespace quorvane::os {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(UriList, LocalPathsRoundTripThroughUris) {
    // Left unescaped, the % before ".txt" would read as a broken escape and the path would be
    // dropped on parsing.
    const Paths files = {"/tmp/a b", "/дом/файл%.txt", "/x/#?&;=+", "/"};
    EXPECT_EQ(file_uri("/a b/ж"), "file:///a%20b/%D0%B6");
    EXPECT_EQ(parse_uri_list(make_uri_list(files)), files);
    EXPECT_EQ(make_gnome_copied_files({"/a", "/b c"}), "copy\nfile:///a\nfile:///b%20c");
}

TEST(UriList, OnlyLocalFileUrisCount) {
    const std::string text =
        "# a comment\r\n"
        "file:///one\r\n"
        "http://example.org/two\r\n"
        "file://otherhost/three\r\n"
        "file://localhost/four\n"
        "FILE:///five\n"
        "file:///bad%zzescape\r\n"
        "file:///cut%4\r\n"
        "file:///nul%00byte\r\n"
        "file:relative\r\n"
        "\r\n"
        "file:///last";
    // A localhost host, an upper-case scheme, bare LF endings and a missing final line break are
    // accepted; a bad, cut or NUL escape drops its whole line.
    EXPECT_EQ(parse_uri_list(text), (Paths{"/one", "/four", "/five", "/last"}));
    EXPECT_TRUE(parse_uri_list("").empty());
}

}  // namespace
}  // namespace quorvane::os
