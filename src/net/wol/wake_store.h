// The wake profiles of saved computers, kept in "wake.json" in the per-user data folder and
// rewritten whole on every change. Several processes use the file; within one process every
// change re-reads it under `wake_store_lock` first, so that changes another process made
// meanwhile are kept.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/device_key.h"
#include "net/wol/grant.h"
#include "net/wol/wake_file.h"
#include "net/wol/wake_profile.h"
#include "proto/session_records.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

inline constexpr std::string_view kWakeFileName = "wake.json";

struct WakeStore {
    std::filesystem::path path;
    WakeProfiles profiles;
    // The file held something that could not be read when it was last loaded: it is kept
    // aside as "wake.json.damaged-<unix seconds>" before the next save replaces it.
    bool keep_file_aside = false;
};

// The store of "wake.json" in `data_folder`. Never fails: a missing, unreadable or damaged
// file gives an empty store (a damaged one is kept aside at the first save).
WakeStore open_wake_store(const std::filesystem::path& data_folder);

// Re-reads the file; when it is missing, unreadable or damaged the map stays as it was.
// Gives whether the map was replaced.
bool reload_wake_store(WakeStore& store);

// Writes the whole map: the folder is made when missing (0700), the file is replaced
// through a private temporary file (0600). The error is the system's.
quorvane::Status save_wake_store(WakeStore& store);

// A copy of the stored profile, or the default profile (nothing is inserted).
Profile wake_profile_for(const WakeStore& store, const std::string& key);
// The stored profile for changing in place; a new computer gets the default profile.
Profile& wake_profile_entry(WakeStore& store, const std::string& key);

// Held across every reload-change-save of the wake file in this process.
std::mutex& wake_store_lock();

// Limits of the ID server list kept for a computer.
inline constexpr size_t kMaxWakeServers = 8;
inline constexpr size_t kMaxWakeServerBytes = 255;
// Limits of the adapter list a host reports.
inline constexpr size_t kMaxWakeAdapters = 16;
inline constexpr size_t kMaxAdapterNameChars = 160;

// Makes the viewer's wake key for the computer when it has none, keeps the servers (the
// first 8 of 1 to 255 bytes) and saves; gives the key's public half.
quorvane::Result<Ed25519PublicKey> remember_wake_access(WakeStore& store, const std::string& key,
                                                        const std::vector<std::string>& servers);

// Keeps the host's adapters (of the first 16, those whose MAC reads; names without control
// characters, at most 160 characters) in adapter order, aims a profile that has no MAC yet
// or follows the host at the first of them, and saves.
quorvane::Status store_wake_adapters(WakeStore& store, const std::string& key,
                                     std::vector<quorvane::proto::WakeAdapter> adapters);

// Keeps the host's grant when it verifies and was given to this computer's wake key; a
// profile without a chosen mode then wakes automatically. Saves.
quorvane::Status store_wake_grant(WakeStore& store, const std::string& key,
                                  const quorvane::proto::Grant& grant,
                                  const UnixClock& now = unix_now_seconds);

// Checks an edited profile (its MAC always, its destination in Local mode, its relay when it
// wakes through one) and stores it, keeping the stored wake key, grant and servers.
quorvane::Status save_wake_profile(WakeStore& store, const std::string& key, Profile profile);

}  // namespace quorvane::net::wol
