// Any bytes as the system host's settings: the owner seals them with a key of its own, so
// root's readers meet whatever the owner likes once the seal opens. The unsealing never
// accepts what the key did not seal; the settings reader never fails without a text; settings
// it reads write back to a text that reads the same, and the checks decide without failing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "desktop/unattended/system_host_settings.h"
#include "fuzz_check.h"
#include "os/linux/sealing.h"

namespace {

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("system_host_settings_fuzz", what);
}

std::string& folder_path() {
    static std::string path;
    return path;
}

void remove_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_path(), ignored);
}

// A key folder of this process's own, made once and removed at exit.
const quorvane::os::SealKeyFolder& key_folder() {
    static const quorvane::os::SealKeyFolder folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fault("no temporary folder");
        }
        folder_path() = pattern;
        std::atexit(remove_folder);
        const int fd = ::open(pattern.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return quorvane::os::SealKeyFolder{fd, ::geteuid(), quorvane::os::SealScope::Owner,
                                           pattern};
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane::unattended;
    const std::span<const uint8_t> input(data, size);
    // Sealed bytes that this key did not seal never open.
    if (quorvane::os::sealed_scope(input) == quorvane::os::SealScope::Owner &&
        quorvane::os::unprotect_data(input, key_folder())) {
        fault("bytes the key did not seal opened");
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = read_settings_json(text);
    if (!settings) {
        if (settings.error().full().empty()) {
            fault("settings refused without a text");
        }
        return 0;
    }
    (void)validate_system_host_settings(*settings);
    auto again = read_settings_json(settings_json(*settings));
    if (!again || !(*again == *settings)) {
        fault("written settings read back differently");
    }
    return 0;
}
