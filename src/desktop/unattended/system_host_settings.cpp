/*
 * Converts system host settings between the `Settings` record, JSON text and sealed bytes, and
 * stores them in the owner folder. Writing goes from validation to JSON to sealing to the file;
 * loading runs the same way back and validates again, then checks that the settings name the
 * folder's owner. The `_with` functions work with a key folder given by the caller, which the
 * hand-over also uses, while the others open the owner folder themselves.
 */
#include "desktop/unattended/system_host_settings.h"

#include <cerrno>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/strict_json.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "desktop/unattended/owner_folder.h"
#include "net/device_key.h"
#include "net/servers.h"
#include "os/linux/known_folders.h"
#include "os/linux/sealing.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::unattended {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Gives the number only if it fits `max`, so callers can narrow it without losing bits. For a
// port, 70000 is over 65535 and fails with "invalid value: integer `70000`, expected u16".
Result<uint64_t> read_unsigned(const json& value, uint64_t max, std::string_view type) {
    if (!value.is_number_unsigned()) {
        // The JSON library stores parsed negative integers as signed, so -1 is reported with its
        // value here, while a string or a fraction gets the wrong-type message below.
        if (value.is_number_integer() && value.get<int64_t>() < 0) {
            return failf("invalid value: integer `{}`, expected {}", value.get<int64_t>(), type);
        }
        return fail(invalid_json_type(value, type));
    }
    const uint64_t number = value.get<uint64_t>();
    if (number > max) {
        return failf("invalid value: integer `{}`, expected {}", number, type);
    }
    return number;
}

// A missing field and an explicit null both give an empty optional, but 0 is kept as a value. The
// limit is the largest `T`, so the cast cannot cut the number.
template <class T>
Result<std::optional<T>> read_optional(const json* value, std::string_view type) {
    if (value == nullptr || value->is_null()) {
        return std::optional<T>{};
    }
    return std::optional<T>(
        static_cast<T>(QV_TRY(read_unsigned(*value, std::numeric_limits<T>::max(), type))));
}

// An empty optional is written as null and not left out; `read_optional` turns it back into an
// empty one.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool owner_text_ok(std::string_view owner) {
    return os::parse_owner_text(owner).has_value();
}

}  // namespace

std::filesystem::path system_host_settings_path() {
    return owner_folder_path() / kSettingsFileName;
}

// Building, sealing and parsing all pass through here, so a tightened rule also makes files that
// are already stored fail to load. The first broken rule decides the message.
quorvane::Status validate_system_host_settings(const Settings& settings) {
    if (!owner_text_ok(settings.owner)) {
        return fail("Некорректный владелец системного хоста");
    }
    if (settings.server.empty() || settings.server.size() > 255) {
        return fail("Некорректный сервер ID");
    }
    // The minimum counts characters, while the maximum below counts bytes. Eight Cyrillic letters
    // take 16 bytes in UTF-8 and pass; six take 12 bytes and are still too short.
    if (utf8_char_count(settings.permanent) < 8) {
        return fail("Для доступа до входа в систему задайте постоянный пароль (от 8 символов)");
    }
    if (settings.password.empty() || settings.password.size() > 1023 ||
        settings.permanent.size() > 1023) {
        return fail("Некорректный пароль");
    }
    if (settings.fps < 1 || settings.fps > 120 || settings.port == 0) {
        return fail("Некорректные параметры хоста");
    }
    if (settings.server_ca.size() > kServerCaLimit) {
        return fail("Файл server_ca слишком большой");
    }
    // The key is decoded and parsed only to prove that it works; the result is dropped and the
    // settings keep the hex text.
    const auto key = decode_hex(settings.key);
    if (!key) {
        return fail("ключ системного хоста");
    }
    if (!quorvane::net::DeviceKey::from_pkcs8(*key)) {
        return fail("повреждён ключ устройства");
    }
    return {};
}

std::string settings_json(const Settings& settings) {
    ordered_json out = ordered_json::object();
    out["owner"] = settings.owner;
    out["server"] = settings.server;
    out["key"] = settings.key;
    out["password"] = settings.password;
    out["permanent"] = settings.permanent;
    out["known_id"] = optional_json(settings.known_id);
    out["port"] = settings.port;
    out["fps"] = settings.fps;
    out["bitrate"] = optional_json(settings.bitrate);
    out["viewer_policy"] = quorvane::net::to_json_value(settings.viewer_policy);
    // Left out when empty; the reader leaves `server_ca` empty for a missing field, so both forms
    // load alike.
    if (!settings.server_ca.empty()) {
        out["server_ca"] = settings.server_ca;
    }
    // By default the library throws on text that is not valid UTF-8; the `replace` handler puts a
    // replacement character there instead, so writing does not end in an exception.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Settings> read_settings_json(std::string_view text) {
    const json value = QV_TRY(parse_strict_json(text));
    // The numbers used below are positions in this list, such as 6 for "port". A name inserted in
    // the middle shifts the ones after it, so the calls must change with it.
    const auto fields =
        QV_TRY(RecordFields::open(value, "struct Settings",
                                  {"owner", "server", "key", "password", "permanent", "known_id",
                                   "port", "fps", "bitrate", "viewer_policy"}));
    Settings settings;
    settings.owner = QV_TRY(fields.required_string(0));
    settings.server = QV_TRY(fields.required_string(1));
    settings.key = QV_TRY(fields.required_string(2));
    settings.password = QV_TRY(fields.required_string(3));
    settings.permanent = QV_TRY(fields.required_string(4));
    settings.known_id = QV_TRY(read_optional<uint64_t>(fields.optional(5), "u64"));
    const json* port = QV_TRY(fields.required(6));
    settings.port = static_cast<uint16_t>(QV_TRY(read_unsigned(*port, 0xFFFF, "u16")));
    const json* fps = QV_TRY(fields.required(7));
    settings.fps = static_cast<uint32_t>(QV_TRY(read_unsigned(*fps, 0xFFFFFFFFu, "u32")));
    settings.bitrate = QV_TRY(read_optional<uint32_t>(fields.optional(8), "u32"));
    // Without this field the policy stays as `Settings` creates it; a field that is present but
    // malformed fails the whole read.
    if (const json* policy = fields.optional(9); policy != nullptr) {
        settings.viewer_policy = QV_TRY(quorvane::net::read_policy(*policy));
    }
    // `server_ca` has no position in the list above, so it is looked up by name in the object
    // itself.
    if (value.is_object()) {
        if (const auto ca = value.find("server_ca"); ca != value.end()) {
            settings.server_ca = QV_TRY(read_json_string(*ca));
        }
    }
    return settings;
}

Result<std::vector<uint8_t>> seal_settings_with(const Settings& settings,
                                                const os::SealKeyFolder& keys) {
    // Checked before sealing because `parse_settings_with` applies the same rules and would refuse
    // the file later.
    QV_TRY(validate_system_host_settings(settings));
    const std::string text = settings_json(settings);
    return os::protect_data(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            keys);
}

Result<Settings> parse_settings_with(std::span<const uint8_t> sealed,
                                     const os::SealKeyFolder& keys) {
    // The size is checked before any unsealing or parsing, so oversized input costs no further
    // work.
    if (sealed.size() > kSettingsFileLimit) {
        return fail("Файл системного хоста слишком большой");
    }
    // Earlier releases sealed the file with root's machine key: root still opens it, and the
    // owner's window seals it anew with the owner's key on its next change.
    const auto plain = os::sealed_scope(sealed) == os::SealScope::Machine
                           ? QV_TRY(os::unprotect_data(sealed))
                           : QV_TRY(os::unprotect_data(sealed, keys));
    Settings settings = QV_TRY(read_settings_json(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
    QV_TRY(validate_system_host_settings(settings));
    return settings;
}

Result<std::vector<uint8_t>> seal_system_host_settings(const Settings& settings) {
    // Sealing validates again, but checking here first lets bad settings fail before the owner
    // folder is opened.
    QV_TRY(validate_system_host_settings(settings));
    const auto folder = QV_TRY(open_owner_folder());
    return seal_settings_with(settings, owner_key_folder(folder));
}

Result<Settings> parse_system_host_settings(std::span<const uint8_t> sealed) {
    if (sealed.size() > kSettingsFileLimit) {
        return fail("Файл системного хоста слишком большой");
    }
    const auto folder = QV_TRY(open_owner_folder());
    return parse_settings_with(sealed, owner_key_folder(folder));
}

quorvane::Status write_system_host_settings(const Settings& settings) {
    const auto folder = QV_TRY(open_owner_folder());
    return write_system_host_settings_in(settings, folder, owner_folder_path());
}

// `folder` supplies the key and `path` the place of the file, and nothing here compares them: the
// caller must pass the same folder in both forms.
quorvane::Status write_system_host_settings_in(const Settings& settings,
                                               const os::UserSubfolder& folder,
                                               const std::filesystem::path& path) {
    const auto bytes = QV_TRY(seal_settings_with(settings, owner_key_folder(folder, path)));
    return os::write_file_secure(path / kSettingsFileName, bytes, settings.owner);
}

// `path` serves only for messages. The file is read through the opened folder's descriptor, so the
// key, the file and the expected owner come from one and the same folder even if the path is
// changed meanwhile.
Result<Settings> load_system_host_settings() {
    const auto path = system_host_settings_path();
    auto folder = open_owner_folder();
    if (!folder) {
        return failf("{}: {}", path.string(), folder.error().full());
    }
    // Written by the folder's owner (the elevated install gives what it writes to the owner
    // too), and naming that owner: another user's file, root's included, or settings of
    // another owner, are not the owner's settings.
    const auto read = QV_TRY(os::read_owned_file(folder->fd.get(), kSettingsFileName, folder->owner,
                                                 kSettingsFileLimit));
    switch (read.state) {
        // There is no failed system call to report here, so the usual text for a missing file is
        // made from `ENOENT`.
        case os::OwnedFileRead::State::Missing:
            return failf("{}: {}", path.string(), os_error_text(ENOENT));
        case os::OwnedFileRead::State::Foreign:
            return failf("{}: чужой файл или ссылка", path.string());
        case os::OwnedFileRead::State::TooLarge:
            return fail("Файл системного хоста слишком большой");
        case os::OwnedFileRead::State::Read:
            break;
    }
    // The owner's key opens only what the folder's owner (or root) sealed; the settings must
    // then name that owner, or they are not the owner's settings.
    Settings settings = QV_TRY(parse_settings_with(
        std::span(reinterpret_cast<const uint8_t*>(read.content.data()), read.content.size()),
        owner_key_folder(*folder)));
    if (os::parse_owner_text(settings.owner) != folder->owner) {
        return failf("{}: настройки другого владельца", path.string());
    }
    // A built-in server is cut to its key part on each load, so `needs_restart` and
    // `same_hosting_settings` do not see a difference where only the rest of the text changed.
    if (quorvane::net::is_builtin_server(settings.server)) {
        settings.server = quorvane::net::server_key_part(settings.server);
    }
    return settings;
}

// Any failure to load gives an empty result, so callers cannot tell a missing file from an
// unreadable one or another user's. When building settings, each of these leads to the window's
// own policy.
std::optional<Settings> load_own_system_host_settings() {
    auto settings = load_system_host_settings();
    if (!settings) {
        return std::nullopt;
    }
    const auto me = os::current_user_sid();
    // The owners are compared as text, so the stored one must be spelled just as
    // `current_user_sid` gives it.
    if (!me || settings->owner != *me) {
        return std::nullopt;
    }
    return std::move(*settings);
}

}  // namespace quorvane::unattended
