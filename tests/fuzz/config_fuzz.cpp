// Any settings file (a damaged or hand-edited one) through the settings reader: whatever it
// reads can be saved again, and the saved text reads back to the same settings.
#include <cstdint>
#include <string_view>

#include "desktop/config.h"
#include "fuzz_check.h"
#include "proto/utf8.h"

namespace {

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("config_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loader treats a file that is not UTF-8 as damaged and does not read it.
    if (!quorvane::proto::is_valid_utf8(text)) {
        return 0;
    }
    const auto parsed = quorvane::config::parse_config_text(text);
    if (!quorvane::config::check_single_line_values(parsed.settings)) {
        fault("settings read from a file cannot be saved again");
    }
    const std::string saved = quorvane::config::config_text(parsed.settings);
    const auto again = quorvane::config::parse_config_text(saved);
    if (!(again.settings == parsed.settings)) {
        fault("saved settings read back differently");
    }
    if (!again.quality_marker) {
        fault("saved settings lack the quality marker");
    }
    return 0;
}
