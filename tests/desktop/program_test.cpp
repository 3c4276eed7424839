// The built program as a user runs it: output, exit codes, files it creates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "desktop/command_line.h"
#include "net/servers.h"
#include "support/desktop/run_binary.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class Program : public ::testing::Test {
  protected:
    test::ProgramRun run(const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {}) {
        env.merge(private_env());
        return test::run_quorvane(args, env);
    }
    // Folders of the test's own; the log level of the build.
    std::map<std::string, std::string> private_env() const {
        return {{"HOME", (home_.path() / "home").string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                {"XDG_STATE_HOME", (home_.path() / "state").string()},
                {"QUORVANE_LOG", ""}};
    }
    fs::path config_dir() const { return home_.path() / "config" / "quorvane"; }

    test::TempDir home_;
};

// Log lines begin with a time stamp; this is what follows it.
std::string after_stamp(const std::string& line) {
    const auto end = line.find("] ");
    return end == std::string::npos ? line : line.substr(end + 2);
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST_F(Program, VersionAndHelp) {
    for (const char* word : {"version", "--version"}) {
        auto result = run({word, "extra", "--server", "x"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "Quorvane 0.2.44\n");
        EXPECT_EQ(result.err, "");
    }
    for (const char* word : {"help", "-h", "--help"}) {
        auto result = run({word});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, command_line::usage_text() + "\n");
    }
    // "host --help" is the host with its options, not help.
    EXPECT_NE(run({"host", "--help", "--port", "x"}).out, command_line::usage_text() + "\n");
}

// Sound, TLS, D-Bus, Unicode case mapping and the codecs are opened when first needed: none of
// them is mapped at the program's start, which each would slow by its own libraries.
TEST_F(Program, StartsWithoutTheLibrariesItOpensWhenNeeded) {
    auto result = run({"version"}, {{"LD_DEBUG", "files"}});
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_NE(result.err.find("file=libc.so"), std::string::npos) << result.err;
    for (const char* library : {"libpulse", "libgnutls", "libngtcp2_crypto_gnutls", "libsystemd",
                                "libicuuc", "libavcodec"}) {
        EXPECT_EQ(result.err.find(std::string("file=") + library), std::string::npos) << library;
    }
}

TEST_F(Program, FirstRunCreatesPrivateSettings) {
    auto result = run({"help"});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(mode_of(config_dir()), 0700u);
    EXPECT_EQ(mode_of(config_dir() / "quorvane.conf"), 0600u);
    std::ifstream file(config_dir() / "quorvane.conf");
    std::string first_line;
    std::getline(file, first_line);
    EXPECT_EQ(first_line, "# Настройки Quorvane.");
    EXPECT_EQ(mode_of(home_.path() / "state" / "quorvane" / "quorvane.log"), 0600u);

    // A relative XDG variable counts as unset: the default under HOME is used.
    result = run({"version"}, {{"XDG_CONFIG_HOME", "relative/dir"}});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_TRUE(fs::exists(home_.path() / "home" / ".config" / "quorvane" / "quorvane.conf"));
}

TEST_F(Program, SettingsFolderThatCannotBeMadeIsAnError) {
    const fs::path file = home_.path() / "plain-file";
    std::ofstream(file) << "x";
    auto result = run({"version"}, {{"XDG_CONFIG_HOME", file.string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string line = after_stamp(result.err);
    EXPECT_TRUE(
        line.starts_with("ОШИБКА: не удалось создать " + (file / "quorvane").string() + ": "))
        << line;
    EXPECT_TRUE(line.ends_with(": это не папка (код 20)\n")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(Program, UnknownWordPrintsUsageAndFails) {
    auto result = run({"hosts"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(after_stamp(result.err),
              "ОШИБКА: неизвестная команда «hosts»\n\n" + command_line::usage_text() + "\n");
    EXPECT_NE(
        run({"__reconnect-password", "x"}).err.find("неизвестная команда «__reconnect-password»"),
        std::string::npos);
}

TEST_F(Program, BadArgumentsAreRefusedBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"host", "--fps", "0"}, "--fps: частота кадров должна быть не меньше 1"},
        {{"--fps", "0"}, "--fps: частота кадров должна быть не меньше 1"},
        {{"host", "--password", ""}, "--password: пустой пароль не допускается"},
        {{"connect", "987654321", "--password", ""}, "--password: пустой пароль не допускается"},
        // The password exchange drops white space: blanks alone are an empty password.
        {{"host", "--password", "   "}, "--password: пустой пароль не допускается"},
        {{"connect", "987654321", "--password", " \t\u00a0"},
         "--password: пустой пароль не допускается"},
        {{"connect"}, "укажите ID или адрес"},
        {{"connect", "987654321"}, "укажите --password"},
        {{"connect", "987", "654", "321", "--password", "p"},
         "«987» — это не ID (9 цифр) и не IP-адрес"},
        {{"session", "office-pc"}, "«office-pc» — это не ID (9 цифр) и не IP-адрес"},
        {{"selftest", "--port", "x"}, "--port: invalid digit found in string"},
        {{"selftest", "--seconds", "-5"}, "--seconds: invalid digit found in string"},
        {{"host", "--port", "65536"}, "--port: number too large to fit in target type"},
        {{"connect", "10.0.0.1", "--password", "p", "--quality", "best"},
         "--quality: auto, original, 1080, 720 или 540"},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 1) << c.error;
        EXPECT_EQ(after_stamp(result.err), "ОШИБКА: " + c.error + "\n");
    }
}

// Without a command word the program opens its window; without a display that fails after
// the host has started, with the window's error as the one error line.
TEST_F(Program, TheWindowedStartWithoutADisplayEndsWithTheWindowsError) {
    auto result = run({"--port", "0", "--server", "127.0.0.1:9"}, {{"DISPLAY", ""}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("] ОШИБКА: GLFW не запустился"), std::string::npos) << result.err;
}

TEST_F(Program, WakeUsesTheStoredProfileAndChangesNothing) {
    auto alone = run({"wake"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_EQ(after_stamp(alone.err), "ОШИБКА: укажите ID или адрес компьютера\n");

    // A computer never given wake settings gets the default profile: the automatic road,
    // which needs a grant first. No file is written.
    auto unknown = run({"wake", "123 456 789", "--server", "192.0.2.1"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(after_stamp(unknown.err),
              "ОШИБКА: Подключитесь к этому ПК один раз после обновления Quorvane: разрешение на "
              "пробуждение сохранится автоматически.\n");
    EXPECT_FALSE(fs::exists(config_dir() / "wake.json"));

    // Local mode: three magic packets reach the destination and the text is printed.
    const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const timeval wait{30, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    fs::create_directories(config_dir());
    const std::string key = net::computer_key("192.0.2.1", "123456789");
    const std::string tab_key =
        key.substr(0, key.find('\t')) + "\\t" + key.substr(key.find('\t') + 1);
    std::ofstream(config_dir() / "wake.json")
        << "{\"" << tab_key << "\": {\"mac\": \"10-22-33-44-55-66\", \"destination\": \"127.0.0.1:"
        << ntohs(address.sin_port) << "\", \"mode\": \"Local\"}}";
    const auto before = fs::last_write_time(config_dir() / "wake.json");
    auto local = run({"wake", "123456789", "--server", "192.0.2.1"});
    EXPECT_EQ(local.exit_code, 0) << local.err;
    EXPECT_EQ(local.out, "Пакеты отправлены из вашей сети. Доставка на ПК пока не подтверждена.\n");
    for (int i = 0; i < 3; ++i) {
        std::array<uint8_t, 200> packet{};
        const ssize_t got = ::recv(listener, packet.data(), packet.size(), 0);
        ASSERT_EQ(got, 102) << i;
        EXPECT_EQ(packet[0], 0xFF);
        EXPECT_EQ(packet[6], 0x10);
        EXPECT_EQ(packet[101], 0x66);
    }
    ::close(listener);
    EXPECT_EQ(fs::last_write_time(config_dir() / "wake.json"), before);
}

TEST_F(Program, WaitPidWaitsForTheProcessAndIsRemoved) {
    const fs::path marker = home_.path() / "predecessor-done";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(700 * 1000);
        std::ofstream(marker) << "done";
        _exit(0);
    }
    auto result = run({"--wait-pid", std::to_string(child), "version"});
    // The marker is written just before the predecessor ends: the program
    // cannot have printed before it exists.
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Quorvane 0.2.44\n");
    waitpid(child, nullptr, 0);

    result = run({"--wait-pid", "abc", "--version"});
    EXPECT_EQ(result.out, "Quorvane 0.2.44\n");
    result = run({"version", "--wait-pid"});
    EXPECT_EQ(result.out, "Quorvane 0.2.44\n");
}

TEST_F(Program, TidiesUpAPreviousUpdateExceptForVersion) {
    const fs::path update = home_.path() / "cache" / "quorvane" / "update";
    fs::create_directories(update / "inner");
    std::ofstream(update / "inner" / "quorvane-new") << "x";
    ASSERT_EQ(run({"version"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(update));
    run({"help"});
    EXPECT_FALSE(fs::exists(update));
}

TEST_F(Program, DamagedSettingsAreKeptAside) {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "quorvane.conf") << "id = 123456789\nkey = 0\n";
    auto result = run({"version"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(after_stamp(result.err).find("внимание: файл настроек"), std::string::npos);
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(config_dir())) {
        copies += entry.path().filename().string().starts_with("quorvane.conf.damaged-");
    }
    EXPECT_EQ(copies, 1);
}

// A policy file the program cannot use stops the command that finds it, at once and without
// reading more than its limit, with the file and what is wrong with it named, and is kept
// aside: the next command starts without it.
TEST_F(Program, UnusableViewerPolicyStopsOneCommandAndIsKeptAside) {
    fs::create_directories(config_dir());
    const fs::path policy = config_dir() / "viewer-policy.json";
    std::atomic<bool> stop_growing{false};
    std::thread grower;
    // The file grows while the program reads it: whichever it saw, it names it.
    const auto grow = [&] {
        // Opened before the program starts: opened by name later, after the program has put the
        // file aside, it would make a new one in its place.
        auto out = std::make_shared<std::ofstream>(policy);
        *out << R"({"enabled":false,"blocked":[")" << std::flush;
        grower = std::thread([&, out] {
            const std::string chunk(64 * 1024, 'a');
            for (size_t written = 0; !stop_growing && written < (size_t{64} << 20);
                 written += chunk.size()) {
                *out << chunk << std::flush;
            }
        });
    };
    struct Case {
        std::string name;
        std::function<void()> make;
        // Empty when more than one reason is right.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"bad JSON", [&] { std::ofstream(policy) << "{"; }, ""},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(policy.c_str(), 0600), 0); },
         "на его месте канал (FIFO)"},
        {"folder", [&] { fs::create_directory(policy); }, "на его месте папка"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", policy); },
         "на его месте символическая ссылка"},
        {"200 MB",
         [&] {
             std::ofstream(policy) << R"({"enabled":false,"blocked":[])";
             fs::resize_file(policy, 200u << 20);
         },
         "файл больше 1024 КиБ (209715200 байт)"},
        {"growing while read", grow, ""},
    };
    for (const auto& [name, make, reason] : cases) {
        SCOPED_TRACE(name);
        stop_growing = false;
        make();
        const auto started = std::chrono::steady_clock::now();
        auto result = run({"--version"});
        const auto took = std::chrono::steady_clock::now() - started;
        stop_growing = true;
        if (grower.joinable()) {
            grower.join();
        }
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // A warning names the copy; the error follows, naming the file and what is wrong.
        EXPECT_NE(result.err.find("viewer-policy.json.damaged-"), std::string::npos) << result.err;
        const auto error = result.err.find("] ОШИБКА: ");
        ASSERT_NE(error, std::string::npos) << result.err;
        const std::string named =
            "ОШИБКА: Список блокировок Quorvane повреждён: " + policy.string() + ": " + reason;
        EXPECT_TRUE(result.err.substr(error + 2).starts_with(named)) << result.err;
        EXPECT_EQ(result.err.find("(код "), std::string::npos) << result.err;
        // Reading the whole of what lies there took seconds, or for ever.
        EXPECT_LT(took, std::chrono::seconds(10));
        std::cout << name << ": --version ended after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
                  << result.cpu_seconds << " s of processor time\n";
        EXPECT_FALSE(fs::exists(fs::symlink_status(policy)));
        int copies = 0;
        for (const auto& entry : fs::directory_iterator(config_dir())) {
            if (entry.path().filename().string().starts_with("viewer-policy.json.damaged-")) {
                ++copies;
                fs::remove(entry.path());
            }
        }
        EXPECT_EQ(copies, 1);
        EXPECT_EQ(run({"--version"}).out, "Quorvane 0.2.44\n");
    }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The console host prints its password before it listens; a port in use then ends it.
TEST_F(Program, HostPrintsItsPasswordThenReportsAPortInUse) {
    asio::io_context io;
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const auto port = std::to_string(taken.local_endpoint().port());
    auto result = run({"host", "--port", port, "--password", "x7k2pq"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "Пароль: x7k2pq\n");
    EXPECT_NE(result.err.find("не удалось открыть порт"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(port), std::string::npos) << result.err;
}

// Thread names are what ps, top and pgrep show; the process itself keeps the program's name.
TEST_F(Program, TheProcessKeepsTheProgramsNameWhileThreadsCarryTheirs) {
    asio::io_context io;
    uint16_t port = 0;
    {
        asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
        port = probe.local_endpoint().port();
    }
    test::QuorvaneChild host({"host", "--port", std::to_string(port), "--password", "x7k2pq"},
                             private_env());
    ASSERT_TRUE(host.wait_for_out("Пароль: x7k2pq\n", std::chrono::seconds(60))) << host.err();
    const fs::path proc = "/proc/" + std::to_string(host.pid());
    const auto name_in = [](const fs::path& comm) {
        std::string name;
        std::getline(std::ifstream(comm), name);
        return name;
    };
    EXPECT_EQ(name_in(proc / "comm"), fs::path(QUORVANE_BINARY).filename().string().substr(0, 15));
    std::vector<std::string> threads;
    for (const auto& task : fs::directory_iterator(proc / "task")) {
        threads.push_back(name_in(task.path() / "comm"));
    }
    EXPECT_NE(std::find(threads.begin(), threads.end(), "runtime-worker"), threads.end());
    EXPECT_EQ(std::find(threads.begin(), threads.end(), "main"), threads.end());
}

}  // namespace
}  // namespace quorvane
