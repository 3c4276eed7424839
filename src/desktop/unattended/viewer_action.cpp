/*
 * Carries one viewer command at a time from the owner's window to the system host through a file.
 * request_viewer_action checks that the settings are the caller's own, that the host's report is
 * fresh and that no command file is waiting, then writes the command as JSON. take_viewer_action
 * reads the file, removes it, and only then judges its owner, size and content before handing the
 * command to `apply`. The file's presence is the signal that a command is pending, so it has to be
 * removed even when the command is refused.
 */
#include "desktop/unattended/viewer_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/strict_json.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::unattended {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quorvane::net::Action;

constexpr const char* kVariants = "one of `Enable`, `Permissions`, `Kick`, `Block`, `Unblock`";

// Both fields are required, and the first failing one ends the read with its error.
Result<Action::Permissions> read_permissions_payload(const json& value) {
    const auto fields = QV_TRY(RecordFields::open(value, "struct variant Action::Permissions",
                                                  {"session", "permissions"}));
    Action::Permissions out;
    out.session = QV_TRY(fields.required_string(0));
    const json* permissions = QV_TRY(fields.required(1));
    out.permissions = QV_TRY(quorvane::net::read_permissions(*permissions));
    return out;
}

}  // namespace

std::string action_json(const Action& action) {
    ordered_json out = ordered_json::object();
    // The command's kind becomes the single key of the object: a Kick for session "s1" is written
    // as {"Kick":"s1"}. read_action_json compares against the same names.
    std::visit(
        [&](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, Action::Enable>) {
                out["Enable"] = command.value;
            } else if constexpr (std::is_same_v<T, Action::Permissions>) {
                ordered_json payload = ordered_json::object();
                payload["session"] = command.session;
                payload["permissions"] = quorvane::net::to_json_value(command.permissions);
                out["Permissions"] = std::move(payload);
            } else if constexpr (std::is_same_v<T, Action::Kick>) {
                out["Kick"] = command.session;
            } else if constexpr (std::is_same_v<T, Action::Block>) {
                out["Block"] = command.session;
            } else {
                // The last branch takes whatever alternative is left, so a new kind of command
                // needs a branch of its own above it, and one in read_action_json.
                out["Unblock"] = command.device;
            }
        },
        action.command);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Action> read_action_json(std::string_view text) {
    const json value = QV_TRY(parse_strict_json(text));
    // Exactly one key is accepted, so an empty object or two commands in one file are refused
    // before begin() is used. The type test is needed as well, since the library gives a plain
    // number or string the size 1.
    if (!value.is_object() || value.size() != 1) {
        return fail(invalid_json_type(value, "enum Action"));
    }
    const auto entry = value.begin();
    const std::string& name = entry.key();
    const json& payload = entry.value();
    if (name == "Enable") {
        return Action{Action::Enable{QV_TRY(read_json_bool(payload))}};
    }
    if (name == "Permissions") {
        return Action{QV_TRY(read_permissions_payload(payload))};
    }
    if (name == "Kick") {
        return Action{Action::Kick{QV_TRY(read_json_string(payload))}};
    }
    if (name == "Block") {
        return Action{Action::Block{QV_TRY(read_json_string(payload))}};
    }
    if (name == "Unblock") {
        return Action{Action::Unblock{QV_TRY(read_json_string(payload))}};
    }
    return failf("unknown variant `{}`, expected {}", name, kVariants);
}

quorvane::Status request_viewer_action(const Action& action, uint64_t now_ms) {
    const auto settings = load_own_system_host_settings();
    if (!settings) {
        return fail("Системный хост другой учётной записи");
    }
    const auto status = read_fresh_system_host_status(now_ms);
    // A fresh report without a supervision snapshot is refused like a stale one.
    if (!status || !status->supervision) {
        return fail("Обновите системную службу Quorvane");
    }
    const auto path = owner_folder_path() / kActionFileName;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return fail("Служба ещё выполняет предыдущее действие");
    }
    const std::string text = action_json(action);
    return os::write_file_secure(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        settings->owner);
}

// Gives true once a command has been parsed and passed to `apply`, even if `apply` refused it.
// Every other way out gives false, and those that concern the owner set `last_error`; a missing
// file, a foreign file or a changed folder owner leaves it as it was.
bool take_viewer_action(uid_t owner, const std::function<quorvane::Status(const Action&)>& apply,
                        std::optional<std::string>& last_error) {
    auto folder = open_owner_folder();
    if (!folder) {
        last_error = folder.error().full();
        return false;
    }
    if (folder->owner != owner) {
        // Handed to another user meanwhile: nothing in it is this owner's command.
        return false;
    }
    // The read goes through the descriptor whose owner was just checked, and so does the removal
    // below, so both work in the same folder even if its path changes meanwhile.
    auto read = os::read_owned_file(folder->fd.get(), kActionFileName, owner, kActionFileLimit);
    if (!read) {
        last_error = read.error().full();
        return false;
    }
    if (read->state == os::OwnedFileRead::State::Missing) {
        return false;
    }
    // Taken off the folder before anything else, so that the window can send the next one.
    if (::unlinkat(folder->fd.get(), kActionFileName, 0) != 0) {
        last_error = os_error_text(errno);
        return false;
    }
    if (read->state == os::OwnedFileRead::State::Foreign) {
        // Not the owner's: never applied, and it says nothing about the owner's commands.
        log_warn(kUnattendedLogTarget,
                 "команда управления зрителем от другого пользователя ({}) отброшена",
                 read->file_owner);
        return false;
    }
    // The file is already gone here, so an oversized or malformed command is reported once and is
    // not met again in the next round.
    if (read->state == os::OwnedFileRead::State::TooLarge) {
        last_error = "Слишком большая команда управления зрителем";
        return false;
    }
    auto action = read_action_json(read->content);
    if (!action) {
        last_error = action.error().full();
        return false;
    }
    if (auto applied = apply(*action); !applied) {
        last_error = applied.error().full();
    } else {
        // A command that succeeds clears the error left by an earlier one.
        last_error.reset();
    }
    return true;
}

}  // namespace quorvane::unattended
