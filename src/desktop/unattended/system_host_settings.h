// The owner's settings for hosting before anyone logs in: one sealed file, "system-host.bin",
// in the owner's folder of the machine data folder, sealed with the key in that folder (the
// owner's own), written by the owner's window or an elevated copy and read by the window, the
// service, the input broker and the system host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/supervision_records.h"
#include "os/linux/known_folders.h"
#include "os/linux/sealing.h"

namespace quorvane::unattended {

inline constexpr size_t kSettingsFileLimit = 32768;
inline constexpr size_t kServerCaLimit = 16384;
inline constexpr const char* kSettingsFileName = "system-host.bin";

struct Settings {
    std::string owner;  // the owner's user ID as text
    std::string server;
    std::string key;  // PKCS#8 device key, lower-case hexadecimal
    std::string password;
    std::string permanent;
    std::optional<uint64_t> known_id;
    uint16_t port = 0;
    uint32_t fps = 0;
    std::optional<uint32_t> bitrate;
    quorvane::net::Policy viewer_policy;
    // The CA (PEM) of the owner's own ID server, from the owner's settings file; empty for none.
    std::string server_ca;

    bool operator==(const Settings&) const = default;
};

// "system-host.bin" in the owner's folder of the machine data folder.
std::filesystem::path system_host_settings_path();

// The first failed check, in a fixed order (owner, server, permanent password, passwords,
// fps and port, key text, key).
quorvane::Status validate_system_host_settings(const Settings& settings);

// The compact JSON text, keys in declaration order ("server_ca" only when there is one, so
// that earlier releases read the file as before).
std::string settings_json(const Settings& settings);
// Reads the JSON text strictly (an object with keys in any order, or an array of the ten
// values); does not validate.
Result<Settings> read_settings_json(std::string_view text);

// Validates and seals the settings with the key of the owner's folder; writes nothing.
Result<std::vector<uint8_t>> seal_system_host_settings(const Settings& settings);
// Refuses more than 32768 bytes before unsealing, unseals (with the key of the owner's folder;
// a file of an earlier release sealed with the machine key opens for root), reads and
// validates.
Result<Settings> parse_system_host_settings(std::span<const uint8_t> sealed);
// The same with the key of another folder (the hand-over to the elevated install is sealed
// with the owner's user key).
Result<std::vector<uint8_t>> seal_settings_with(const Settings& settings,
                                                const os::SealKeyFolder& keys);
Result<Settings> parse_settings_with(std::span<const uint8_t> sealed,
                                     const os::SealKeyFolder& keys);
// Seals the settings and writes system-host.bin, the settings' owner as its owner.
quorvane::Status write_system_host_settings(const Settings& settings);
// The same into the owner's folder `folder` at `path` (the elevated install's fresh folder).
quorvane::Status write_system_host_settings_in(const Settings& settings,
                                               const os::UserSubfolder& folder,
                                               const std::filesystem::path& path);
// Reads and parses the file; a built-in ID server in any spelling becomes the primary
// built-in address.
Result<Settings> load_system_host_settings();
// The settings only when they load and belong to the user this process runs as.
std::optional<Settings> load_own_system_host_settings();

}  // namespace quorvane::unattended
