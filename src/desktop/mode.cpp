/*
 * Turns command-line options into checked settings and then starts the role named by the command
 * word. The hosting options are parsed first, and their frame rate and bitrate go to whichever
 * role runs. Each role returns its status straight to the caller. The saved settings are moved
 * into the windowed program or the console host, while the self-test does without them.
 */
#include "desktop/mode.h"

#include <cmath>

#include <fmt/core.h>

#include "desktop/decimal.h"
#include "desktop/host/host_mode.h"
#include "desktop/viewer/selftest.h"
#include "desktop/windowed.h"

namespace quorvane::mode {
namespace {

// The fallback stands in only for a missing option. Text that does not parse is an error carrying
// the option's name, so a typo does not silently become the default.
template <class T>
Result<T> option(const command_line::Arguments& args, std::string_view name, T fallback) {
    auto text = command_line::option_value(args, name);
    if (!text) {
        return fallback;
    }
    return with_context(decimal::parse_decimal<T>(*text), name);
}

}  // namespace

std::uint32_t bitrate_bits(double megabits) {
    const double bits = megabits * 1'000'000.0;
    // NaN needs its own test because every ordered comparison with it is false, and it would slip
    // through to the cast.
    if (std::isnan(bits) || bits <= 0) {
        return 0;
    }
    // Converting a double outside the target's range is undefined, so the limit is applied before
    // the cast. For example, 2.5 gives 2500000, while 5000 would be 5000000000 and gives
    // 4294967295.
    if (bits >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(bits);
}

Result<HostingOptions> parse_hosting_options(const command_line::Arguments& args) {
    HostingOptions options;
    options.capture.fps = QV_TRY(option<std::uint32_t>(args, "--fps", 60));
    // The capture side divides by the frame rate: 0 never reaches it.
    if (options.capture.fps == 0) {
        return fail(Error("частота кадров должна быть не меньше 1").context("--fps"));
    }
    // Without the option the bitrate keeps the default of the capture settings.
    if (auto text = command_line::option_value(args, "--bitrate")) {
        const double megabits = QV_TRY(with_context(decimal::parse_float(*text), "--bitrate"));
        options.capture.bitrate = bitrate_bits(megabits);
    }
    options.port = QV_TRY(option<std::uint16_t>(args, "--port", quorvane::net::kDefaultHostPort));
    return options;
}

Result<SelftestOptions> parse_selftest_options(const command_line::Arguments& args) {
    SelftestOptions options;
    options.seconds = QV_TRY(option<std::uint64_t>(args, "--seconds", 10));
    options.tcp = command_line::has_flag(args, "--tcp");
    // Each choice implies the next, so the order of these lines matters: `--tcp` sets all three,
    // `--relay` sets relay and by_id, and `--by-id` sets only itself.
    options.relay = options.tcp || command_line::has_flag(args, "--relay");
    options.by_id = options.relay || command_line::has_flag(args, "--by-id");
    return options;
}

Error unavailable_command(std::string_view word) {
    return Error(fmt::format("команда «{}» недоступна в этой сборке", word));
}

Status run_mode(const std::optional<std::string>& word, const command_line::Arguments& args,
                Runtime& runtime, config::Config settings, const std::string& server) {
    // Done before the word is examined, so a bad `--fps` is reported even for the self-test or an
    // unknown command.
    const HostingOptions hosting = QV_TRY(parse_hosting_options(args));
    if (!word) {
        windowed::WindowedOptions options;
        options.capture = host::CaptureSettings{hosting.capture.bitrate, hosting.capture.fps};
        options.port = hosting.port;
        options.server = server;
        options.tray = command_line::has_flag(args, "--tray");
        return windowed::run_windowed(runtime, options, std::move(settings));
    }
    if (*word == "host") {
        host::HostModeOptions options;
        options.password = command_line::option_value(args, "--password");
        if (options.password) {
            // Applies only to a password that was given; leaving the option out is allowed.
            QV_TRY(command_line::refuse_empty_password(*options.password));
        }
        options.port = hosting.port;
        options.capture = host::CaptureSettings{hosting.capture.bitrate, hosting.capture.fps};
        // Must read from `settings` before the move below empties it.
        options.permanent_password =
            config::unprotect_permanent_password(settings.permanent_password);
        options.server = server;
        options.settings = std::move(settings);
        return host::run_host_mode(runtime, options);
    }
    if (*word == "selftest") {
        const SelftestOptions options = QV_TRY(parse_selftest_options(args));
        return viewer::run_selftest_process(runtime, options, server, hosting.capture);
    }
    return fail(
        Error(fmt::format("неизвестная команда «{}»\n\n{}", *word, command_line::usage_text())));
}

}  // namespace quorvane::mode
