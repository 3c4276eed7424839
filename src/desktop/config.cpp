/*
 * Turns the settings into lines of `name = value` and back, and seals and opens the passwords kept
 * among them. load_config reads the file, lets parse_config_text fill a Config, and makes sure it
 * holds a usable device key, saving at once if it had to create one. Server names and credential
 * keys are then brought to one form in memory. The parser passes over what it cannot use, so a
 * damaged line costs only itself, while save_config refuses values that would break the line
 * format. Changes to a shared Config are made and saved under its lock.
 */
#include "desktop/config.h"

#include <cstdio>

#include <fmt/core.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "desktop/decimal.h"
#include "net/device_key.h"
#include "os/linux/atomic_file.h"
#include "os/linux/sealing.h"
#include "os/linux/state_file.h"
#include "proto/device_id.h"
#include "proto/quality_text.h"
#include "proto/utf8.h"

namespace quorvane::config {
namespace {

constexpr std::string_view kTarget = "quorvane::config";

constexpr std::string_view kHeader =
    "# Настройки Quorvane.\n"
    "# key — ключ этого компьютера: по нему сервер узнаёт его и выдаёт тот же ID.\n"
    "# Не передавайте его никому и не копируйте на другие компьютеры.\n"
    "# server_ca — файл PEM с сертификатом центра сертификации своего ID-сервера из server;\n"
    "# без него ID-серверы проверяются по системным сертификатам. Путь — полный, от домашней\n"
    "# папки (~/…) или от папки этого файла. Сертификат ID-сервера должен быть выдан на имя\n"
    "# или адрес, которым сервер записан в server, или на имя quorvane.\n"
    "# permanent_password — постоянный пароль, зашифрованный ключом из файла с правами 0600.\n"
    "# quality — качество видео при подключении: auto, original или высота кадра (720).\n"
    "# input_service — служба ввода (экран входа, экран блокировки, Ctrl+Alt+Del): on или off.\n"
    "# device — компьютер, к которому подключались: адрес, имя, время.\n";

// Missing and Unreadable are kept apart because load_config sets a copy of an unreadable file
// aside before replacing it, while a missing one is simply created.
enum class ReadOutcome { Text, Missing, Unreadable };

// Reads the whole file; anything but "it does not exist" that stops the read
// counts as unreadable, a file over the size limit included.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& text) {
    auto content = os::read_state_file(path, kMaxConfigFileBytes);
    // Two layers: the outer result fails when the read fails, the inner value is empty when there
    // is no file.
    if (!content) {
        return ReadOutcome::Unreadable;
    }
    if (!*content) {
        return ReadOutcome::Missing;
    }
    text = std::move(**content);
    return ReadOutcome::Text;
}

// The last piece takes the rest, further tabs included: with a limit of 4, five fields give three
// single ones and a fourth holding "d\te". There is at least one piece even for an empty value, so
// a caller may use pieces[0] unchecked.
std::vector<std::string_view> split_at_tabs(std::string_view value, std::size_t max_pieces) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < max_pieces) {
        const auto tab = value.find('\t');
        if (tab == std::string_view::npos) {
            break;
        }
        pieces.push_back(value.substr(0, tab));
        value.remove_prefix(tab + 1);
    }
    pieces.push_back(value);
    return pieces;
}

// Every spelling of an ID that the parser accepts becomes the same text, so a saved computer and
// its credential are found however the ID was typed. Other targets are only trimmed.
std::string normal_target(std::string_view target) {
    if (auto id = quorvane::proto::parse_device_id(target)) {
        return quorvane::proto::format_device_id(*id);
    }
    return std::string(trim_white_space(target));
}

// Only the address is required. A line with nothing else gets the address as its name, 0 as the
// time and no favourite mark, and an unreadable time also becomes 0.
std::optional<SavedComputer> parse_device_line(std::string_view value) {
    const auto pieces = split_at_tabs(value, 4);
    SavedComputer computer;
    computer.address = normal_target(pieces[0]);
    if (computer.address.empty()) {
        return std::nullopt;
    }
    computer.name = sanitize_config_text(pieces.size() > 1 ? pieces[1] : std::string_view{});
    if (computer.name.empty()) {
        computer.name = computer.address;
    }
    if (pieces.size() > 2) {
        computer.last_connected =
            decimal::decimal_value<std::uint64_t>(trim_white_space(pieces[2])).value_or(0);
    }
    computer.favourite = pieces.size() > 3 && trim_white_space(pieces[3]) == "1";
    return computer;
}

}  // namespace

// Never fails. When a setting is repeated the later line replaces the earlier one, while `device`
// lines add up in file order.
ConfigFileText parse_config_text(std::string_view text) {
    ConfigFileText parsed;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without a line feed `end` is npos: substr then takes the whole rest, and
        // the next statement empties `text`, which ends the loop.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Comment lines need no test of their own. One without "=" is dropped here, and "# server
        // = x" gives the key "# server", which matches no name below.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim_white_space(line.substr(0, equals));
        const std::string_view value = trim_white_space(line.substr(equals + 1));
        // A carriage return inside a value is damage: the value could never be saved again.
        if (value.find('\r') != std::string_view::npos) {
            continue;
        }
        if (key == "server") {
            // An empty value leaves the default server of Config in place.
            if (!value.empty()) {
                parsed.settings.server = value;
            }
        } else if (key == "server_ca") {
            parsed.settings.server_ca = value;
        } else if (key == "id") {
            parsed.settings.id = decimal::decimal_value<std::uint64_t>(value);
        } else if (key == "id_server") {
            parsed.settings.id_server = value;
        } else if (key == "update_dismissed") {
            parsed.settings.update_dismissed = value;
        } else if (key == "input_service") {
            parsed.settings.input_service = value;
        } else if (key == "permanent_password") {
            // Damaged hex becomes an empty value, which unprotect_permanent_password treats as no
            // password set.
            parsed.settings.permanent_password = decode_hex(value).value_or(Bytes{});
        } else if (key == "key") {
            // The raw text is kept beside the decoded key so that load_config can tell a damaged
            // key from one that was never there: both may decode to nothing.
            parsed.key_text = value;
            parsed.settings.key = decode_hex(value).value_or(Bytes{});
        } else if (key == "quality") {
            parsed.settings.quality =
                quorvane::proto::parse_quality(value).value_or(Quality::Original{});
        } else if (key == "device") {
            if (auto computer = parse_device_line(value)) {
                parsed.settings.devices.push_back(std::move(*computer));
            }
        } else if (key == "credential") {
            // The tab parts two hex strings, the credential's key and the sealed password. The key
            // is in hex because it holds a tab itself, between server and target.
            const auto tab = value.find('\t');
            if (tab == std::string_view::npos) {
                continue;
            }
            auto name = decode_hex(value.substr(0, tab));
            auto sealed = decode_hex(value.substr(tab + 1));
            if (name && sealed) {
                std::string text_key(name->begin(), name->end());
                if (quorvane::proto::is_valid_utf8(text_key)) {
                    parsed.settings.credentials.insert_or_assign(std::move(text_key),
                                                                 std::move(*sealed));
                }
            }
        } else if (key == "remember_password") {
            // The defaults differ: anything but "off" keeps passwords remembered, while the two
            // switches below need their exact word to turn on.
            parsed.settings.remember_password = value != "off";
        } else if (key == "devices_view") {
            parsed.settings.devices_view = value == "list";
        } else if (key == "linux_auto_access") {
            parsed.settings.linux_auto_access = value == "on";
        } else if (key == "quality_defaults") {
            parsed.quality_marker = value == "original-v1";
        }
    }
    return parsed;
}

namespace {

// Keeps a file we are about to overwrite under a name of its own, never
// replacing an earlier copy.
Status keep_damaged_file(const std::filesystem::path& path) {
    const auto aside = QV_TRY(os::keep_damaged_file(path));
    if (aside) {
        log_warn(kTarget, "файл настроек {} повреждён; его копия сохранена как {}", path.string(),
                 aside->string());
    }
    return {};
}

// Normalises only the server part before the tab; the tab and the target after it are copied as
// they are. A key without a tab is returned unchanged.
std::string canonical_credential_key(const std::string& key) {
    const auto tab = key.find('\t');
    if (tab == std::string::npos) {
        return key;
    }
    return quorvane::net::server_key_part(std::string_view(key).substr(0, tab)) + key.substr(tab);
}

}  // namespace

// A line break inside a value would turn the rest of it into lines of their
// own on the next load, and a tab would shift the fields of a device line.
Status check_single_line_values(const Config& settings) {
    auto check = [](std::string_view name, std::string_view value,
                    std::string_view forbidden) -> Status {
        if (value.find_first_of(forbidden) != std::string_view::npos) {
            return failf("значение «{}» не может содержать перевод строки или табуляцию", name);
        }
        return {};
    };
    // A tab is allowed in these values, since the parser does not split them. Numbers, hex strings
    // and fixed words are not checked because they cannot hold a line break.
    QV_TRY(check("server", settings.server, "\r\n"));
    QV_TRY(check("server_ca", settings.server_ca, "\r\n"));
    QV_TRY(check("id_server", settings.id_server, "\r\n"));
    QV_TRY(check("update_dismissed", settings.update_dismissed, "\r\n"));
    QV_TRY(check("input_service", settings.input_service, "\r\n"));
    for (const auto& computer : settings.devices) {
        QV_TRY(check("device", computer.address, "\t\r\n"));
        QV_TRY(check("device", computer.name, "\t\r\n"));
    }
    return {};
}

std::string config_text(const Config& settings) {
    std::string out(kHeader);
    // The first built-in address is written as a comment, which the parser ignores, so the next
    // load takes the default of Config. Another address becomes a real setting.
    if (settings.server == quorvane::net::first_builtin_address()) {
        out += fmt::format("# server = {}\n", settings.server);
    } else {
        out += fmt::format("server = {}\n", settings.server);
    }
    if (!settings.server_ca.empty()) {
        out += fmt::format("server_ca = {}\n", settings.server_ca);
    }
    out += settings.id ? fmt::format("id = {}\n", *settings.id) : std::string("id = \n");
    out += fmt::format("id_server = {}\n", settings.id_server);
    out += fmt::format("update_dismissed = {}\n", settings.update_dismissed);
    out += fmt::format("permanent_password = {}\n", hex_string(settings.permanent_password));
    out += fmt::format("quality = {}\n", quorvane::proto::quality_text(settings.quality));
    out += fmt::format("input_service = {}\n", settings.input_service);
    for (const auto& computer : settings.devices) {
        // The order of the fields must match parse_device_line, which knows them by position
        // alone.
        out += fmt::format("device = {}\t{}\t{}\t{}\n", computer.address, computer.name,
                           computer.last_connected, computer.favourite ? "1" : "0");
    }
    out += fmt::format("key = {}\n", hex_string(settings.key));
    // Written on every save: it tells load_config that an `auto` in this file was chosen and must
    // stay.
    out += "quality_defaults = original-v1\n";
    for (const auto& [key, sealed] : settings.credentials) {
        out += fmt::format("credential = {}\t{}\n", hex_string(Bytes(key.begin(), key.end())),
                           hex_string(sealed));
    }
    out += fmt::format("remember_password = {}\n", settings.remember_password ? "on" : "off");
    out += fmt::format("devices_view = {}\n", settings.devices_view ? "list" : "cards");
    out += fmt::format("linux_auto_access = {}\n", settings.linux_auto_access ? "on" : "off");
    return out;
}

Status save_config(const Config& settings) {
    const std::string context = fmt::format("не удалось сохранить {}", settings.path.string());
    // The check comes before the write, so a refused value leaves the file on disk as it was.
    QV_TRY_CTX(check_single_line_values(settings), context);
    QV_TRY_CTX(os::write_file_atomic(settings.path, config_text(settings)), context);
    return {};
}

Result<Config> load_config(const std::filesystem::path& path) {
    std::string text;
    ReadOutcome outcome = read_whole_file(path, text);
    // Text that is not UTF-8 is not parsed at all. It counts as unreadable, so the file is copied
    // aside below before it is replaced.
    if (outcome == ReadOutcome::Text && !quorvane::proto::is_valid_utf8(text)) {
        outcome = ReadOutcome::Unreadable;
    }
    ConfigFileText parsed;
    if (outcome == ReadOutcome::Text) {
        parsed = parse_config_text(text);
    }
    Config settings = std::move(parsed.settings);
    settings.path = path;

    // A missing or unread file arrives here as well, since nothing was parsed and the key is
    // empty. Whatever other settings were parsed are kept and saved along with the new key.
    if (!quorvane::net::DeviceKey::from_pkcs8(settings.key)) {
        // A file that could not be read (text in another encoding: UTF-16 without a
        // byte-order mark reads as UTF-8 with NUL bytes between the letters), or whose key is
        // damaged, is kept for the user before the fresh one replaces it. One that only lacks
        // keys (written by hand with just the server) is completed with the defaults.
        const bool keep_aside = outcome == ReadOutcome::Unreadable || !parsed.key_text.empty() ||
                                text.find('\0') != std::string::npos;
        if (keep_aside) {
            // If the copy cannot be made, loading fails here, before save_config could overwrite
            // the only original.
            QV_TRY(keep_damaged_file(path));
        }
        const auto fresh = QV_TRY(quorvane::net::load_device_key());
        settings.key.assign(fresh.pkcs8().begin(), fresh.pkcs8().end());
        // The server issues the ID by the key, so the ID of the old key does not belong to the
        // fresh one.
        settings.id.reset();
        QV_TRY(save_config(settings));
    }

    // Any built-in address is replaced by the first one. This happens in memory only; the next
    // save then writes it as a comment line.
    if (quorvane::net::is_builtin_server(settings.server)) {
        settings.server = quorvane::net::first_builtin_address();
    }

    // Map keys cannot be changed in place, so the map is built anew. If two entries come to the
    // same key, the later one in map order wins.
    std::map<std::string, Bytes> credentials;
    for (auto& [key, sealed] : settings.credentials) {
        credentials.insert_or_assign(canonical_credential_key(key), std::move(sealed));
    }
    settings.credentials = std::move(credentials);

    // An `auto` without the marker is not taken as the user's choice. The save writes "original"
    // together with the marker, so this happens once per file, and an `auto` picked afterwards
    // survives the next load.
    if (settings.quality == Quality::Auto{} && !parsed.quality_marker) {
        settings.quality = Quality::Original{};
        QV_TRY(save_config(settings));
    }
    return settings;
}

// Makes a text fit for a device line: each tab or line break becomes one blank, so "a\r\nb" has
// two blanks in the middle, and blanks at the ends are trimmed.
std::string sanitize_config_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return std::string(trim_white_space(out));
}

// Must build the same form that load_config gives the stored keys, or load_credential would miss
// entries that are there.
std::string credential_key(std::string_view server, std::string_view target) {
    return quorvane::net::server_key_part(server) + '\t' + normal_target(target);
}

// An absent entry, a failed unsealing and a result that is not UTF-8 all look the same to the
// caller: no password.
std::optional<std::string> load_credential(const Config& settings, std::string_view server,
                                           std::string_view target) {
    const auto entry = settings.credentials.find(credential_key(server, target));
    if (entry == settings.credentials.end()) {
        return std::nullopt;
    }
    auto plain = os::unprotect_data(entry->second);
    if (!plain) {
        return std::nullopt;
    }
    std::string password(plain->begin(), plain->end());
    if (!quorvane::proto::is_valid_utf8(password)) {
        return std::nullopt;
    }
    return password;
}

// Only a failed unsealing is logged. An empty `sealed` is the normal state of having no permanent
// password and returns quietly.
std::optional<std::string> unprotect_permanent_password(const Bytes& sealed) {
    if (sealed.empty()) {
        return std::nullopt;
    }
    auto plain = os::unprotect_data(sealed);
    if (!plain) {
        log_warn(kTarget, "постоянный пароль: {}", plain.error().full());
        return std::nullopt;
    }
    std::string password(plain->begin(), plain->end());
    if (password.empty() || !quorvane::proto::is_valid_utf8(password)) {
        return std::nullopt;
    }
    return password;
}

// Without a text the password is removed: `sealed` stays empty and is saved like that.
Status set_permanent_password(Config& settings, std::optional<std::string_view> text) {
    Bytes sealed;
    if (text) {
        // White space is dropped before counting, and characters are counted, not bytes.
        // "пароль12" has 8 and passes; "пароль 1" shrinks to 7 and is refused.
        const std::string password = strip_whitespace(*text);
        if (utf8_char_count(password) < 8) {
            return fail("Пароль должен быть не короче 8 символов");
        }
        const Bytes plain(password.begin(), password.end());
        // Sealed before `settings` is touched, so a failure here changes nothing.
        sealed = QV_TRY(os::protect_data(plain, os::SealScope::User));
    }
    // The old value is held until the save succeeds and put back if it fails, so that memory and
    // file do not disagree about the password.
    Bytes previous = std::exchange(settings.permanent_password, std::move(sealed));
    if (auto saved = save_config(settings); !saved) {
        settings.permanent_password = std::move(previous);
        return saved;
    }
    return {};
}

bool same_server(std::string_view a, std::string_view b) {
    return quorvane::net::server_key_part(a) == quorvane::net::server_key_part(b);
}

void remember_issued_id(SharedConfig& shared, std::string_view server, std::uint64_t id) {
    // Held until the function returns, the save included, so no other holder of the lock can
    // change the settings between the comparison and the write.
    const auto locked = shared.lock();
    Config& settings = *locked;
    // The same ID from the same server, however its address is spelled, costs no write. The server
    // counts too, as another one may issue an equal number.
    if (settings.id == id && same_server(settings.id_server, server)) {
        return;
    }
    settings.id = id;
    settings.id_server = server;
    // A failed save is only logged; the new ID remains in use in memory.
    if (auto saved = save_config(settings); !saved) {
        log_warn("quorvane", "{}", saved.error().full());
    }
}

}  // namespace quorvane::config
