// Any text as a list of files another program put on the clipboard: every path taken from it
// is absolute and holds no NUL, and a list made of those paths reads back as the same paths.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "os/x11/uri_list.h"

namespace {

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("uri_list_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto paths = quorvane::os::parse_uri_list(text);
    for (const auto& path : paths) {
        if (!path.is_absolute() || path.native().find('\0') != std::string::npos) {
            fault("a path taken is not absolute or holds a NUL");
        }
    }
    if (quorvane::os::parse_uri_list(quorvane::os::make_uri_list(paths)) != paths) {
        fault("a list of the paths taken does not read back as those paths");
    }
    return 0;
}
