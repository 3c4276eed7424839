/*
 * Turns the running host's state into a JSON report, stores it as one file, and reads that file
 * back for whoever asks about the service. On the writing side, build_system_host_status collects
 * the values, status_json makes the text and write_system_host_status stores it. On the reading
 * side, read_system_host_status checks who owns the file before read_status_json sees the content,
 * and read_fresh_system_host_status also drops a report that is too old. The key names in the
 * writer and the reader must stay the same.
 */
#include "desktop/unattended/system_host_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "common/log.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "desktop/host/host_state.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/supervision.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::unattended {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty value becomes an explicit null, so the key is still written. Both arms name
// ordered_json because the conditional operator needs one common type.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Takes only what the JSON library holds as an unsigned integer: 7 passes, while -1, 7.5 and "7"
// are errors rather than being converted.
Result<uint64_t> read_u64(const json& value) {
    if (!value.is_number_unsigned()) {
        return fail(invalid_json_type(value, "u64"));
    }
    return value.get<uint64_t>();
}

// A missing key (a null pointer) and a JSON null both give an empty optional; a value of another
// type than string is still an error.
Result<std::optional<std::string>> read_optional_string(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(QV_TRY(read_json_string(*value)));
}

}  // namespace

uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::string status_json(const Status& status) {
    ordered_json out = ordered_json::object();
    out["version"] = status.version;
    out["id"] = optional_json(status.id);
    out["online"] = status.online;
    out["via_tcp"] = status.via_tcp;
    out["session"] = optional_json(status.session);
    out["viewers"] = status.viewers;
    out["error"] = optional_json(status.error);
    out["updated_ms"] = status.updated_ms;
    out["supervision"] = status.supervision ? quorvane::net::to_json_value(*status.supervision)
                                            : ordered_json(nullptr);
    out["supervision_error"] = optional_json(status.supervision_error);
    // Compact output. With the replace handler, invalid UTF-8 in a label or an error text becomes
    // the replacement character; the default handler would throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Status> read_status_json(std::string_view text) {
    const json value = QV_TRY(parse_strict_json(text));
    // The numbers passed to `fields` below are positions in this list, so a new name goes at the
    // end or every later index must move with it.
    const auto fields =
        QV_TRY(RecordFields::open(value, "struct Status",
                                  {"version", "id", "online", "via_tcp", "session", "viewers",
                                   "error", "updated_ms", "supervision", "supervision_error"}));
    Status status;
    status.version = QV_TRY(fields.required_string(0));
    if (const json* id = fields.optional(1); id != nullptr && !id->is_null()) {
        status.id = QV_TRY(read_u64(*id));
    }
    status.online = QV_TRY(fields.required_bool(2));
    status.via_tcp = QV_TRY(fields.required_bool(3));
    status.session = QV_TRY(read_optional_string(fields.optional(4)));
    // Unlike the optional fields around it, a null here is an error; only a missing key leaves the
    // count at 0.
    if (const json* viewers = fields.optional(5); viewers != nullptr) {
        status.viewers = QV_TRY(read_u64(*viewers));
    }
    status.error = QV_TRY(read_optional_string(fields.optional(6)));
    const json* updated = QV_TRY(fields.required(7));
    status.updated_ms = QV_TRY(read_u64(*updated));
    if (const json* snapshot = fields.optional(8); snapshot != nullptr && !snapshot->is_null()) {
        status.supervision = QV_TRY(quorvane::net::read_snapshot(*snapshot));
    }
    status.supervision_error = QV_TRY(read_optional_string(fields.optional(9)));
    return status;
}

Status build_system_host_status(const host::HostState& state,
                                const std::optional<std::string>& last_error, uint64_t now_ms) {
    // The lock is held just for this statement, while the status is copied; everything below reads
    // the copy, so its fields belong to one moment.
    const host::HostDisplayStatus display = *state.status.lock();
    Status status;
    status.version = quorvane::build::kVersion;
    status.id = display.id;
    // In any other registration state both flags keep their default, false.
    if (const auto* online =
            std::get_if<host::RegistrationState::Online>(&display.registration.state)) {
        status.online = true;
        status.via_tcp = online->via_tcp;
    }
    status.session = display.viewer_labels;
    status.viewers = display.viewer_count;
    status.error = display.error;
    // The host's own error takes precedence; the reason for being offline fills in only when there
    // is none.
    if (!status.error) {
        if (const auto* offline =
                std::get_if<host::RegistrationState::Offline>(&display.registration.state)) {
            status.error = offline->text;
        }
    }
    status.updated_ms = now_ms;
    status.supervision = quorvane::net::supervision_snapshot(*state.supervision);
    status.supervision_error = last_error;
    return status;
}

void write_system_host_status(const Settings& settings, const host::HostState& state,
                              const std::optional<std::string>& last_error) {
    const std::string text =
        status_json(build_system_host_status(state, last_error, unix_millis_now()));
    auto written = os::write_file_secure(
        os::machine_data_folder() / kStatusFileName,
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), settings.owner);
    if (!written) {
        log_debug(kUnattendedLogTarget, "статус системного хоста: {}", written.error().full());
    }
}

std::optional<Status> read_system_host_status() {
    // O_NOFOLLOW together with O_DIRECTORY refuses a symbolic link in the folder's place, and
    // O_PATH needs no read permission on the folder itself.
    const UniqueFd folder(
        ::open(os::machine_data_folder().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return std::nullopt;
    }
    // The system host writes the report as the settings' owner, so that the owner may read
    // it; a file of anyone else is no report. The owner reads it as itself, root looks the
    // owner up in the settings.
    std::optional<uid_t> writer = ::geteuid();
    if (*writer == 0) {
        auto settings = load_system_host_settings();
        writer = settings ? os::parse_owner_text(settings->owner) : std::nullopt;
    }
    // Without settings, only root's own report (the data folder is root's alone anyway).
    auto read =
        os::read_owned_file(folder.get(), kStatusFileName, writer.value_or(0), kStatusFileLimit);
    // A missing file, one of another owner and one over the size limit all count as no report.
    if (!read || read->state != os::OwnedFileRead::State::Read) {
        return std::nullopt;
    }
    auto status = read_status_json(read->content);
    if (!status) {
        return std::nullopt;
    }
    return std::move(*status);
}

std::optional<Status> read_fresh_system_host_status(uint64_t now_ms) {
    auto status = read_system_host_status();
    if (!status) {
        return std::nullopt;
    }
    // The comparison keeps the unsigned subtraction from wrapping when the report's time is ahead
    // of `now_ms`. With now_ms 10000, a report of 7000 has age 3000 and passes, one of 6500 has
    // age 3500 and is dropped, and one of 12000 has age 0.
    const uint64_t age = now_ms > status->updated_ms ? now_ms - status->updated_ms : 0;
    if (age >= kFreshStatusMs) {
        return std::nullopt;
    }
    return status;
}

// An error replaces the version line; the supervision error is not looked at here.
std::string service_status_text(const Status& status) {
    if (status.error) {
        return *status.error;
    }
    return fmt::format("Версия службы: {}", status.version);
}

}  // namespace quorvane::unattended
