#include "desktop/mode.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

namespace quorvane::mode {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The standard decimal form of a floating-point number, or one of the
// spellings of infinity and not-a-number, in any letter case.
bool is_float_literal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    std::string lower;
    for (char c : text) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        return true;
    }
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i, ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i, ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i, ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return false;
        }
    }
    return i == text.size();
}

template <class T>
Result<T> option(const command_line::Arguments& args, std::string_view name, T fallback) {
    auto text = command_line::option_value(args, name);
    if (!text) {
        return fallback;
    }
    return with_context(parse_decimal<T>(*text), name);
}

}  // namespace

template <class T>
Result<T> parse_decimal(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return fail("invalid digit found in string");
    }
    T value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return fail("invalid digit found in string");
        }
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

template Result<std::uint16_t> parse_decimal<std::uint16_t>(std::string_view);
template Result<std::uint32_t> parse_decimal<std::uint32_t>(std::string_view);
template Result<std::uint64_t> parse_decimal<std::uint64_t>(std::string_view);

Result<double> parse_float(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse float from empty string");
    }
    if (!is_float_literal(text)) {
        return fail("invalid float literal");
    }
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::uint32_t bitrate_bits(double megabits) {
    const double bits = megabits * 1'000'000.0;
    if (std::isnan(bits) || bits <= 0) {
        return 0;
    }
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
    if (auto text = command_line::option_value(args, "--bitrate")) {
        const double megabits = QV_TRY(with_context(parse_float(*text), "--bitrate"));
        options.capture.bitrate = bitrate_bits(megabits);
    }
    options.port = QV_TRY(option<std::uint16_t>(args, "--port", command_line::kDefaultHostPort));
    return options;
}

Result<SelftestOptions> parse_selftest_options(const command_line::Arguments& args) {
    SelftestOptions options;
    options.seconds = QV_TRY(option<std::uint64_t>(args, "--seconds", 10));
    options.tcp = command_line::has_flag(args, "--tcp");
    options.relay = options.tcp || command_line::has_flag(args, "--relay");
    options.by_id = options.relay || command_line::has_flag(args, "--by-id");
    return options;
}

Error unavailable_command(std::string_view word) {
    return Error(fmt::format("команда «{}» недоступна в этой сборке", word));
}

Status run_mode(const std::optional<std::string>& word, const command_line::Arguments& args,
                deps::Runtime& runtime, config::Config settings, const std::string& server) {
    (void)runtime, (void)settings, (void)server;
    const HostingOptions hosting = QV_TRY(parse_hosting_options(args));
    (void)hosting;
    if (!word) {
        return fail("окно программы недоступно в этой сборке");
    }
    if (*word == "host") {
        if (auto password = command_line::option_value(args, "--password")) {
            QV_TRY(command_line::refuse_empty_password(*password));
        }
        return fail(unavailable_command(*word));
    }
    if (*word == "selftest") {
        QV_TRY(parse_selftest_options(args));
        return fail(unavailable_command(*word));
    }
    return fail(
        Error(fmt::format("неизвестная команда «{}»\n\n{}", *word, command_line::usage_text())));
}

}  // namespace quorvane::mode
