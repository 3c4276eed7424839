/*
 * Answers questions about an argument list and builds the usage and version texts. Nothing here
 * prints or exits: a bad value goes back to the caller as an error with the text for the user. The
 * lookups scan the whole list anew for the name they are given, so the order of options does not
 * matter and arguments nobody asks about are passed over.
 */
#include "desktop/command_line.h"

#include <algorithm>

#include <fmt/core.h>

#include "build_settings.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "net/servers.h"
#include "proto/device_id.h"
#include "proto/quality_text.h"
#include "proto/socket_addr.h"

namespace quorvane::command_line {
namespace {

// Adds blanks until `column` characters stand before the rest of the line.
std::string pad_to(std::string_view start, std::size_t column) {
    std::string out(start);
    // Counted in characters, as a Cyrillic letter takes two bytes in UTF-8. "  quorvane host
    // [параметры]" is 27 characters but 36 bytes: it gets 9 blanks to reach column 36, while a
    // count of bytes would add none.
    const std::size_t width = utf8_char_count(start);
    if (width < column) {
        out.append(column - width, ' ');
    }
    return out;
}

// Where the description of each command starts, and of each option of `host` below it: every
// line of a list starts its description at the same column, so the list reads as one table.
constexpr std::size_t kCommandColumn = 36;
constexpr std::size_t kHostOptionColumn = 24;
constexpr std::size_t kGlobalOptionColumn = 20;

}  // namespace

std::optional<std::string> command_word(const Arguments& args) {
    // A single dash does not make an option here: "-x" is returned as a word, while "--tray" and a
    // bare "--" give nothing.
    if (args.empty() || (args.front().size() >= 2 && args.front().starts_with("--"))) {
        return std::nullopt;
    }
    return args.front();
}

std::optional<std::string> option_value(const Arguments& args, std::string_view name) {
    const auto found = std::find(args.begin(), args.end(), name);
    // A name that stands last has no value and reads the same as one that is absent. The end test
    // comes first, as stepping past the end is not allowed.
    if (found == args.end() || found + 1 == args.end()) {
        return std::nullopt;
    }
    return *(found + 1);
}

bool has_flag(const Arguments& args, std::string_view name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

// Only a missing password fails here. An empty one passes through, and refuse_empty_password is
// the check for that.
Result<std::string> require_password(std::optional<std::string> password) {
    if (!password) {
        return fail("укажите --password");
    }
    return std::move(*password);
}

Status refuse_empty_password(std::string_view password) {
    // The password exchange drops every white-space character, so only blanks are as
    // empty as nothing.
    if (strip_whitespace(password).empty()) {
        return fail("--password: пустой пароль не допускается");
    }
    return {};
}

Result<std::string> require_target(std::optional<std::string> target) {
    if (!target) {
        return fail("укажите ID или адрес");
    }
    return std::move(*target);
}

Result<ConnectTarget> parse_target(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // The forms are tried in turn and the first that fits wins: an ID, an address with a port,
    // then a bare address, which gets the default host port.
    if (auto id = quorvane::proto::parse_device_id(trimmed)) {
        return ConnectTarget{*id};
    }
    if (auto endpoint = quorvane::proto::parse_socket_addr(trimmed)) {
        return ConnectTarget{*endpoint};
    }
    if (auto address = quorvane::proto::parse_ip_addr(trimmed)) {
        return ConnectTarget{asio::ip::udp::endpoint(*address, quorvane::net::kDefaultHostPort)};
    }
    return failf("«{}» — это не ID (9 цифр) и не IP-адрес", trimmed);
}

Result<ViewOptions> parse_view_options(const Arguments& args) {
    ViewOptions options;
    // Without the option the default of ViewOptions, Original, stays. A value that does not parse
    // is an error, not a fallback to that default.
    if (auto text = option_value(args, "--quality")) {
        auto quality = quorvane::proto::parse_quality(*text);
        if (!quality) {
            return fail("--quality: auto, original, 1080, 720 или 540");
        }
        options.quality = *quality;
    }
    options.view_only = has_flag(args, "--view-only");
    return options;
}

const std::string& usage_text() {
    // Built once, on the first call, and kept until the process ends, so the returned reference
    // stays valid.
    static const std::string text = [] {
        // A description that runs on to another line has no command before it; a full column of
        // blanks puts it under the line above.
        const std::string continued(kCommandColumn, ' ');
        const std::string lines[] = {
            "Quorvane — удалённый рабочий стол",
            "",
            pad_to("  quorvane [--tray]", kCommandColumn) +
                "открыть окно программы (--tray — сразу свёрнутым в трей)",
            pad_to("  quorvane host [параметры]", kCommandColumn) +
                "только принимать подключения (без окна)",
            pad_to("      --port N", kHostOptionColumn) + "порт UDP (по умолчанию 26660)",
            pad_to("      --password P", kHostOptionColumn) + "пароль (по умолчанию — случайный)",
            pad_to("      --fps N", kHostOptionColumn) + "частота кадров (по умолчанию 60)",
            pad_to("      --bitrate N", kHostOptionColumn) +
                "битрейт, Мбит/с (по умолчанию — по разрешению)",
            "  quorvane connect ID|АДРЕС --password P [--view-only] "
            "[--quality auto|original|1080|720|540]",
            pad_to("  quorvane --install-service", kCommandColumn) +
                "служба ввода (от root): экран входа, экран блокировки",
            continued + "и Ctrl+Alt+Del через systemd-logind",
            pad_to("  quorvane --remove-service", kCommandColumn) + "убрать службу ввода",
            pad_to("  quorvane service", kCommandColumn) +
                "служба ввода без systemd (от root, до SIGTERM)",
            pad_to("  quorvane update [--check]", kCommandColumn) +
                "проверить и поставить новую версию",
            pad_to("  quorvane routes ID", kCommandColumn) +
                "измерить доступные пути через серверы",
            "  quorvane --version",
            "  quorvane selftest [--seconds N] [--by-id] [--relay] [--tcp]",
            continued + "подключиться к самому себе и замерить задержку;",
            continued + "--by-id — через сервер ID, --relay — через ретранслятор,",
            continued + "--tcp — ретранслятор, а до сервера только TCP",
            "",
            pad_to("  --server АДРЕС", kGlobalOptionColumn) +
                "другой сервер ID (только на этот запуск)",
        };
        std::string out;
        for (const auto& line : lines) {
            out += line;
            out += '\n';
        }
        return out;
    }();
    return text;
}

std::string version_line() {
    return fmt::format("Quorvane {}\n", build::kVersion);
}

}  // namespace quorvane::command_line
