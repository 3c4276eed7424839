/*
 * Checks how program arguments become typed options, and the exact texts a user gets for bad ones.
 * Arguments are plain lists of strings: a lookup finds the command word or an option's value, and
 * the parsers turn that value into a target, a quality or a number. Parsers return either a value
 * or an error, and the larger tables reduce both to one string, so good and bad input stand side
 * by side. The last tests fix the help text letter by letter and then check its columns
 * separately. No test needs a network or a running program.
 */
#include "desktop/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/utf8.h"
#include "desktop/mode.h"

namespace quorvane::command_line {
namespace {

using quorvane::proto::Quality;

// The command can only be the first argument: "host" behind "--port 5" is not found. A first
// argument that starts with two dashes is an option, so there is no command, while "-" and "-x"
// count as command words. An option without a value behind it reads as absent, and names are
// matched by case.
TEST(CommandLine, CommandWordAndOptionLookup) {
    EXPECT_EQ(command_word({}), std::nullopt);
    EXPECT_EQ(command_word({"--tray"}), std::nullopt);
    EXPECT_EQ(command_word({"--port", "5", "host"}), std::nullopt);
    EXPECT_EQ(command_word({"-"}), "-");
    EXPECT_EQ(command_word({"-x"}), "-x");
    EXPECT_EQ(command_word({"host", "--help"}), "host");

    // The first occurrence decides, even when it stands last.
    EXPECT_EQ(option_value({"--fps", "30", "--fps", "40"}, "--fps"), "30");
    EXPECT_EQ(option_value({"connect", "1", "--password"}, "--password"), std::nullopt);
    EXPECT_EQ(option_value({"--server", "x", "--password"}, "--server"), "x");
    EXPECT_EQ(option_value({"--Server", "x"}, "--server"), std::nullopt);
}

TEST(CommandLine, RequiredArguments) {
    EXPECT_EQ(require_target(std::nullopt).error().full(), "укажите ID или адрес");
    EXPECT_EQ(require_password(std::nullopt).error().full(), "укажите --password");
    // An empty password passes here because this check only asks whether the option was given.
    // Refusing an empty one is the work of `refuse_empty_password`, so a caller needs both.
    EXPECT_EQ(require_password(std::string("")).value(), "");
    // The exchange drops white space, so a password of blanks is as empty as none.
    for (const std::string_view blank : {"", " ", "\t \u00a0"}) {
        EXPECT_EQ(refuse_empty_password(blank).error().full(),
                  "--password: пустой пароль не допускается");
    }
    // Blanks around a real character are accepted; the refusal is for passwords that hold nothing
    // else, the no-break space included.
    EXPECT_TRUE(refuse_empty_password(" a "));
}

TEST(CommandLine, ParseTarget) {
    struct Case {
        std::string text;
        std::string expected;  // "id N", "addr A:P" or the error text
    };
    // Outer blanks are dropped before parsing, and the error quotes the text without them. A
    // missing port becomes 26660. An IPv6 address needs brackets to carry a port: "fe80::1:7000"
    // is a valid address as a whole, so 7000 is its last group and the port is the default one.
    // Brackets around IPv4, a zone such as %eth0 and a port above 65535 are refused.
    const Case cases[] = {
        {"987654321", "id 987654321"},
        {" 123-456-789 ", "id 123456789"},
        {"192.168.1.5", "addr 192.168.1.5:26660"},
        {"192.168.1.5:7000", "addr 192.168.1.5:7000"},
        {"[fe80::1]:7000", "addr [fe80::1]:7000"},
        {"2001:db8::1", "addr [2001:db8::1]:26660"},
        {"987", "«987» — это не ID (9 цифр) и не IP-адрес"},
        {"office-pc", "«office-pc» — это не ID (9 цифр) и не IP-адрес"},
        {"  office-pc\t", "«office-pc» — это не ID (9 цифр) и не IP-адрес"},
        {"192.168.1.5:70000", "«192.168.1.5:70000» — это не ID (9 цифр) и не IP-адрес"},
        {"fe80::1:7000", "addr [fe80::1:7000]:26660"},
        {"[192.168.1.5]:80", "«[192.168.1.5]:80» — это не ID (9 цифр) и не IP-адрес"},
        {"fe80::1%eth0", "«fe80::1%eth0» — это не ID (9 цифр) и не IP-адрес"},
        {"", "«» — это не ID (9 цифр) и не IP-адрес"},
    };
    for (const auto& c : cases) {
        auto target = parse_target(c.text);
        std::string got;
        if (!target) {
            got = target.error().full();
        } else if (target->is_id()) {
            got = "id " + std::to_string(target->id());
        } else {
            const auto& addr = target->addr();
            // The brackets are added by the test, so that the address and the port stay apart in
            // the expected strings for IPv6.
            got = addr.address().is_v6()
                      ? "addr [" + addr.address().to_string() + "]:" + std::to_string(addr.port())
                      : "addr " + addr.address().to_string() + ":" + std::to_string(addr.port());
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(CommandLine, ViewOptions) {
    EXPECT_EQ(parse_view_options({"connect", "x"})->quality, Quality::Original{});
    EXPECT_EQ(parse_view_options({"connect", "x", "--quality", "720p"})->quality,
              Quality::MaxHeight{720});
    EXPECT_EQ(parse_view_options({"connect", "x", "--quality", "auto"})->quality, Quality::Auto{});
    // An option that stands last without its value counts as not given, so the default quality
    // applies and no error is reported.
    EXPECT_EQ(parse_view_options({"connect", "x", "--quality"})->quality, Quality::Original{});
    EXPECT_EQ(parse_view_options({"--quality", "best"}).error().full(),
              "--quality: auto, original, 1080, 720 или 540");
    auto options = parse_view_options({"connect", "x", "--view-only"});
    EXPECT_TRUE(options->view_only);
    EXPECT_FALSE(options->duration_seconds);
    EXPECT_FALSE(parse_view_options({"connect", "x"})->view_only);
}

TEST(CommandLine, HostingOptions) {
    struct Case {
        Arguments args;
        std::string expected;  // "fps bitrate port" or the error chain
    };
    // Bitrates are given in Mbit/s and kept in bit/s as a 32-bit number: 2.5 gives 2500000, 5000
    // would be 5,000,000,000 and stops at 4294967295, and negative numbers and NaN give 0.
    // Integers take a leading plus but no blanks. They are read from the left, so "99999999999x"
    // overflows before its bad letter is reached and is reported as too large. Port 0 is allowed,
    // a frame rate of 0 is not.
    const Case cases[] = {
        {{}, "60 - 26660"},
        {{"host", "--fps", "30", "--fps", "40"}, "30 - 26660"},
        {{"--bitrate", "2.5"}, "60 2500000 26660"},
        {{"--bitrate", "-3"}, "60 0 26660"},
        {{"--bitrate", "5000"}, "60 4294967295 26660"},
        {{"--bitrate", "1e1"}, "60 10000000 26660"},
        {{"--bitrate", "NaN"}, "60 0 26660"},
        {{"--bitrate", "inf"}, "60 4294967295 26660"},
        {{"--bitrate", ".5"}, "60 500000 26660"},
        {{"--bitrate", "x"}, "--bitrate: invalid float literal"},
        {{"--bitrate", "1e"}, "--bitrate: invalid float literal"},
        {{"--bitrate", "0x10"}, "--bitrate: invalid float literal"},
        {{"--bitrate", ""}, "--bitrate: cannot parse float from empty string"},
        {{"--port", "+80"}, "60 - 80"},
        {{"--port", "0"}, "60 - 0"},
        {{"--port", "65536"}, "--port: number too large to fit in target type"},
        {{"--port", "-1"}, "--port: invalid digit found in string"},
        {{"--port", "+"}, "--port: invalid digit found in string"},
        {{"--port", ""}, "--port: cannot parse integer from empty string"},
        {{"--port", " 80"}, "--port: invalid digit found in string"},
        {{"--fps", "0"}, "--fps: частота кадров должна быть не меньше 1"},
        {{"--fps", "4294967296"}, "--fps: number too large to fit in target type"},
        {{"--fps", "99999999999x"}, "--fps: number too large to fit in target type"},
        {{"--fps"}, "60 - 26660"},
    };
    for (const auto& c : cases) {
        auto options = mode::parse_hosting_options(c.args);
        std::string got;
        if (!options) {
            got = options.error().full();
        } else {
            // The dash stands for a bitrate that was not given, which must stay distinct from a
            // given bitrate of 0.
            got = std::to_string(options->capture.fps) + " " +
                  (options->capture.bitrate ? std::to_string(*options->capture.bitrate) : "-") +
                  " " + std::to_string(options->port);
        }
        EXPECT_EQ(got, c.expected) << (c.args.empty() ? "" : c.args.back());
    }
}

// The stronger options switch on the weaker ones: --relay sets the first two flags and --tcp all
// three. Seconds fall back to 10 when the option or its value is absent. The last number is 2 to
// the power of 64, one more than an unsigned 64-bit integer holds.
TEST(CommandLine, SelftestOptions) {
    EXPECT_EQ(*mode::parse_selftest_options({"selftest"}), (mode::SelftestOptions{10}));
    EXPECT_EQ(*mode::parse_selftest_options({"selftest", "--tcp"}),
              (mode::SelftestOptions{10, true, true, true}));
    EXPECT_EQ(*mode::parse_selftest_options({"selftest", "--relay", "--seconds", "+3"}),
              (mode::SelftestOptions{3, true, true, false}));
    EXPECT_EQ(*mode::parse_selftest_options({"selftest", "--seconds"}),
              (mode::SelftestOptions{10}));
    EXPECT_EQ(mode::parse_selftest_options({"selftest", "--seconds", "-5"}).error().full(),
              "--seconds: invalid digit found in string");
    EXPECT_EQ(mode::parse_selftest_options({"--seconds", "18446744073709551616"}).error().full(),
              "--seconds: number too large to fit in target type");
}

TEST(CommandLine, UsageTextIsExact) {
    // Runs of blanks are written as counts, so a change in alignment can be read as a number. "
    // quorvane [--tray]" has 19 characters and 17 blanks follow, which puts its description at
    // column 36; for "      --port N" it is 14 and 10, so column 24.
    const std::string expected =
        "Quorvane — удалённый рабочий стол\n"
        "\n"
        "  quorvane [--tray]" +
        std::string(17, ' ') +
        "открыть окно программы (--tray — сразу свёрнутым в трей)\n"
        "  quorvane host [параметры]" +
        std::string(9, ' ') +
        "только принимать подключения (без окна)\n"
        "      --port N" +
        std::string(10, ' ') +
        "порт UDP (по умолчанию 26660)\n"
        "      --password P" +
        std::string(6, ' ') +
        "пароль (по умолчанию — случайный)\n"
        "      --fps N" +
        std::string(11, ' ') +
        "частота кадров (по умолчанию 60)\n"
        "      --bitrate N" +
        std::string(7, ' ') +
        "битрейт, Мбит/с (по умолчанию — по разрешению)\n"
        "  quorvane connect ID|АДРЕС --password P [--view-only] "
        "[--quality auto|original|1080|720|540]\n"
        "  quorvane --install-service" +
        std::string(8, ' ') + "служба ввода (от root): экран входа, экран блокировки\n" +
        std::string(36, ' ') +
        "и Ctrl+Alt+Del через systemd-logind\n"
        "  quorvane --remove-service" +
        std::string(9, ' ') +
        "убрать службу ввода\n"
        "  quorvane service" +
        std::string(18, ' ') +
        "служба ввода без systemd (от root, до SIGTERM)\n"
        "  quorvane update [--check]" +
        std::string(9, ' ') +
        "проверить и поставить новую версию\n"
        "  quorvane routes ID" +
        std::string(16, ' ') +
        "измерить доступные пути через серверы\n"
        "  quorvane --version\n"
        "  quorvane selftest [--seconds N] [--by-id] [--relay] [--tcp]\n" +
        std::string(36, ' ') + "подключиться к самому себе и замерить задержку;\n" +
        std::string(36, ' ') + "--by-id — через сервер ID, --relay — через ретранслятор,\n" +
        std::string(36, ' ') +
        "--tcp — ретранслятор, а до сервера только TCP\n"
        "\n"
        "  --server АДРЕС" +
        std::string(4, ' ') + "другой сервер ID (только на этот запуск)\n";
    EXPECT_EQ(usage_text(), expected);
    EXPECT_EQ(version_line(), "Quorvane 0.2.44\n");
}

// Where, in characters, the description of a usage line starts: after the first run of two or
// more blanks behind the line's command or option, or, on a line that only goes on with the
// description above it (indented deeper than any command or option), after its blanks. Empty
// for the title, an empty line and a command without a description.
std::optional<size_t> description_column(std::string_view line) {
    // The options of `host` are indented by six blanks. Anything deeper can only be a continued
    // description, so an option added at a deeper indent would be mistaken for one.
    constexpr size_t kDeepestOptionIndent = 6;
    const size_t text = line.find_first_not_of(' ');
    if (text == 0 || text == std::string_view::npos) {
        return std::nullopt;
    }
    // Single blanks separate the words of a command, so two in a row are what mark the gap. The
    // `connect` line has no such gap and is left out of the table.
    const size_t gap = line.find("  ", text);
    if (gap != std::string_view::npos) {
        // Characters are counted because Cyrillic letters take two bytes. In the `host` line the
        // description starts at character 36, but at byte 45, since "параметры" has nine such
        // letters.
        return utf8_char_count(line.substr(0, line.find_first_not_of(' ', gap)));
    }
    if (text > kDeepestOptionIndent) {
        return utf8_char_count(line.substr(0, text));
    }
    return std::nullopt;
}

TEST(CommandLine, UsageListsStartTheirDescriptionsInOneColumn) {
    // The commands with the lines that go on with their descriptions, and the options of
    // `host` indented below it: each list is read as one table.
    std::map<size_t, std::string> commands;
    // Lines are grouped by the column where their description starts, so a list is aligned exactly
    // when its map has one key. A stray line gets a key of its own and is shown with its column in
    // the failure message.
    std::map<size_t, std::string> host_options;
    std::istringstream text(usage_text());
    for (std::string line; std::getline(text, line);) {
        const auto column = description_column(line);
        if (!column) {
            continue;
        }
        // A continued line has more than six blanks in front, so it fails this test even if its
        // text begins with dashes, and is counted with the commands. The --server line, indented
        // by two, belongs to neither list and is passed over.
        if (line.starts_with("      --")) {
            host_options[*column] += line + "\n";
        } else if (!line.starts_with("  --")) {
            commands[*column] += line + "\n";
        }
    }
    const auto shown = [](const std::map<size_t, std::string>& lines) {
        std::string out;
        for (const auto& [column, shown_lines] : lines) {
            out += fmt::format("column {}:\n{}", column, shown_lines);
        }
        return out;
    };
    // This must stop the test on failure, because the lines below use the first entry and an empty
    // map has none.
    ASSERT_EQ(commands.size(), 1u) << shown(commands);
    EXPECT_EQ(commands.begin()->first, 36u);
    // Guards against a filter that lets almost nothing through, as a few lines could agree by
    // chance. The present text yields eleven lines.
    EXPECT_GE(std::count(commands.begin()->second.begin(), commands.begin()->second.end(), '\n'),
              10);
    EXPECT_EQ(host_options.size(), 1u) << shown(host_options);
}

}  // namespace
}  // namespace quorvane::command_line
