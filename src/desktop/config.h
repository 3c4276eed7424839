// The per-user settings file "quorvane.conf": key = value lines after a
// commented header. Loaded once per process, changed in memory and written back
// whole. Passwords are kept only sealed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "net/servers.h"
#include "proto/compact.h"
#include "proto/session_records.h"

namespace quorvane::config {

using quorvane::proto::Bytes;
using quorvane::proto::Quality;

inline constexpr std::string_view kConfigFileName = "quorvane.conf";
// A real file holds a few kilobytes (a key, a dozen computers, some remembered passwords); a
// larger one is not read at all but kept aside like any other unusable file.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{8} << 20;

// One computer the user connected to.
struct SavedComputer {
    std::string address;               // a device ID as "123 456 789", or the address as typed
    std::string name;                  // never holds a tab or a line break
    std::uint64_t last_connected = 0;  // seconds since 1970-01-01 UTC
    bool favourite = false;

    bool operator==(const SavedComputer&) const = default;
};

struct Config {
    std::filesystem::path path;  // where the file lives; not written into it
    std::string server{quorvane::net::first_builtin_address()};
    // The CA file (PEM) of the user's own ID server; empty: the built-in trust anchors only.
    std::string server_ca;
    std::optional<std::uint64_t> id;
    std::string id_server;
    std::string update_dismissed;
    Bytes permanent_password;  // sealed; empty means none
    Quality quality = Quality::Original{};
    std::string input_service;
    std::vector<SavedComputer> devices;        // newest first
    Bytes key;                                 // PKCS#8 Ed25519 key pair
    std::map<std::string, Bytes> credentials;  // credential_key -> sealed password
    bool remember_password = true;
    bool devices_view = false;  // true: the computers tab shows a list
    bool linux_auto_access = false;

    bool operator==(const Config&) const = default;
};

// The settings shared by the threads of one process; every change is saved
// whole while the lock is held.
using SharedConfig = Guarded<Config>;

// What a file's text says, before a damaged key is repaired and the quality choice migrated:
// lines without '=', unknown keys and values that do not read are skipped. The text may be
// anyone's (a damaged or hand-edited file).
struct ConfigFileText {
    Config settings;
    bool quality_marker = false;  // "quality_defaults = original-v1" was there
    std::string key_text;         // as written, to tell a damaged key from a missing one
};
ConfigFileText parse_config_text(std::string_view text);

// Reads the file (a missing file gives the defaults), repairs a missing or
// damaged device key and migrates the quality choice, saving when it must. A
// file that is replaced because it could not be used (unreadable, too large, not
// UTF-8, without a usable key) is first kept aside as
// "quorvane.conf.damaged-<unix seconds>"; an empty one is simply replaced.
Result<Config> load_config(const std::filesystem::path& path);
// Replaces the file's whole content; the settings in memory stay as they are.
Status save_config(const Config& settings);
// The file's content for these settings.
std::string config_text(const Config& settings);
// Refuses values that the file cannot hold: line breaks, and tabs in a device's fields.
Status check_single_line_values(const Config& settings);

// Tabs and line breaks become blanks, then surrounding whitespace goes.
std::string sanitize_config_text(std::string_view text);
// The key of a remembered password: server part, a tab, target part.
std::string credential_key(std::string_view server, std::string_view target);
std::optional<std::string> load_credential(const Config& settings, std::string_view server,
                                           std::string_view target);
std::optional<std::string> unprotect_permanent_password(const Bytes& sealed);
// Sets (at least 8 characters once whitespace is removed) or removes the
// permanent password and saves; on a failed save the previous value is kept.
Status set_permanent_password(Config& settings, std::optional<std::string_view> text);

// Two server texts name the same ID server: both built-in, or equal once trimmed.
bool same_server(std::string_view a, std::string_view b);
// Stores an ID that an ID server issued to this PC, unless already held for
// the same server; a failed save is only logged.
void remember_issued_id(SharedConfig& shared, std::string_view server, std::uint64_t id);

}  // namespace quorvane::config
