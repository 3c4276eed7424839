// Lists of local files as X11 programs pass them through the clipboard: text/uri-list
// (file:// URIs, one a line) and the file managers' x-special/gnome-copied-files ("copy" or
// "cut", then the URIs).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::os {

// file:///a%20b for /a b: everything but unreserved characters and "/" is percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The local absolute paths of a URI list; comments, other schemes, other hosts and broken
// escapes are skipped. Lines end in CRLF or LF.
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);

// CRLF after each URI.
std::string make_uri_list(const std::vector<std::filesystem::path>& files);
// "copy", then the URIs, one a line, no line end after the last.
std::string make_gnome_copied_files(const std::vector<std::filesystem::path>& files);

}  // namespace quorvane::os
