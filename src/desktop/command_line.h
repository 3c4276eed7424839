// The command line shared by every role: its helpers, the usage text and the
// version line. Words and options match exactly and case-sensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/error.h"
#include "proto/session_records.h"

namespace quorvane::command_line {

using Arguments = std::vector<std::string>;

// What `connect` and `session` aim at: a device ID or a socket address.
struct ConnectTarget {
    std::variant<std::uint64_t, asio::ip::udp::endpoint> target;

    bool is_id() const { return std::holds_alternative<std::uint64_t>(target); }
    std::uint64_t id() const { return std::get<std::uint64_t>(target); }
    const asio::ip::udp::endpoint& addr() const {
        return std::get<asio::ip::udp::endpoint>(target);
    }
    bool operator==(const ConnectTarget&) const = default;
};

// Viewer options from the command line.
struct ViewOptions {
    quorvane::proto::Quality quality = quorvane::proto::Quality::Original{};
    std::optional<std::uint64_t> duration_seconds;  // never set from the command line
    bool exit_after = false;                        // never set from the command line
    bool report_stats = false;                      // never set from the command line
    bool view_only = false;
    // Reach a host by ID only through its ID server's relay (the self-test's `--relay`).
    bool relay_only = false;
    // Reach the ID server only through the TCP tunnel (the self-test's `--tcp`).
    bool tcp_only = false;
};

// The first argument, unless there is none or it begins with "--".
std::optional<std::string> command_word(const Arguments& args);
// The argument after the first exact occurrence of `name`.
std::optional<std::string> option_value(const Arguments& args, std::string_view name);
bool has_flag(const Arguments& args, std::string_view name);

Result<std::string> require_password(std::optional<std::string> password);
// An empty password would let anyone in; it is refused before anything starts, and so is
// one of white space only, which the password exchange turns into an empty one.
Status refuse_empty_password(std::string_view password);
Result<std::string> require_target(std::optional<std::string> target);
Result<ConnectTarget> parse_target(std::string_view text);
Result<ViewOptions> parse_view_options(const Arguments& args);

// The usage text: 20 lines, each ended by a line feed.
const std::string& usage_text();
// "Quorvane 0.2.44" and a line feed.
std::string version_line();

}  // namespace quorvane::command_line
