// The last step of the command dispatcher: the capture options every hosting
// role shares, then the console host, the self-test, an unknown word, or the
// windowed program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/command_line.h"
#include "desktop/config.h"
#include "desktop/host/host_state.h"
#include "net/servers.h"

namespace quorvane::mode {

struct HostingOptions {
    host::CaptureSettings capture;
    std::uint16_t port = quorvane::net::kDefaultHostPort;
};

struct SelftestOptions {
    std::uint64_t seconds = 10;
    bool by_id = false;
    bool relay = false;
    bool tcp = false;
    bool operator==(const SelftestOptions&) const = default;
};

// `--fps`, `--bitrate` and `--port`; a bad value names the option, with the
// parser's message as its cause.
Result<HostingOptions> parse_hosting_options(const command_line::Arguments& args);
Result<SelftestOptions> parse_selftest_options(const command_line::Arguments& args);

// Mbit/s to bit/s, saturating into 32 bits (negative and not-a-number give 0).
std::uint32_t bitrate_bits(double megabits);

// The error for a command or role this build does not contain.
Error unavailable_command(std::string_view word);

Status run_mode(const std::optional<std::string>& word, const command_line::Arguments& args,
                Runtime& runtime, config::Config settings, const std::string& server);

}  // namespace quorvane::mode
