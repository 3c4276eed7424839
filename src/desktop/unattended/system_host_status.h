// The system host's report to the owner's window, "system-host-status.json" in the machine data
// folder, rewritten every second: the host's ID and registration, its viewers and errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/supervision_records.h"

namespace quorvane::host {
struct HostState;
}

namespace quorvane::unattended {

struct Settings;

inline constexpr const char* kStatusFileName = "system-host-status.json";
inline constexpr const char* kUnattendedLogTarget = "quorvane::win::unattended";
inline constexpr size_t kStatusFileLimit = 16384;
inline constexpr uint64_t kFreshStatusMs = 3500;

struct Status {
    std::string version;
    std::optional<uint64_t> id;
    bool online = false;
    bool via_tcp = false;
    std::optional<std::string> session;
    uint64_t viewers = 0;
    std::optional<std::string> error;
    uint64_t updated_ms = 0;
    std::optional<quorvane::net::Snapshot> supervision;
    std::optional<std::string> supervision_error;

    bool operator==(const Status&) const = default;
};

std::string status_json(const Status& status);
Result<Status> read_status_json(std::string_view text);

// Milliseconds since 1970 by the system clock; 0 before it.
uint64_t unix_millis_now();

// The report of a running system host: its display status, its viewer registry and the last
// owner command's error.
Status build_system_host_status(const host::HostState& state,
                                const std::optional<std::string>& last_error, uint64_t now_ms);
// Writes the report, the settings' owner as the file's owner; a failure is only logged.
void write_system_host_status(const Settings& settings, const host::HostState& state,
                              const std::optional<std::string>& last_error);

// The report, or nothing when there is none that reads.
std::optional<Status> read_system_host_status();
// The report only when it was written less than 3.5 s before `now_ms` (one from the future
// counts as fresh).
std::optional<Status> read_fresh_system_host_status(uint64_t now_ms);

std::string service_status_text(const Status& status);
inline constexpr const char* kServiceNotReadyText = "Служба ещё не сообщила о готовности";

}  // namespace quorvane::unattended
