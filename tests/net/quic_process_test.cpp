// Two processes over loopback: this test program again, started as the host,
// and a viewer here that dials it by address.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "async_test.h"
#include "common/hex.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "quic_pair.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using test::pattern;

constexpr const char* kPeerFolder = "QUORVANE_TEST_QUIC_PEER_FOLDER";
constexpr size_t kBig = 3 << 20;
constexpr size_t kUni = 1 << 20;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The viewer polls for the port file by name, so the text goes to a .part file first. The
// temporary stream closes at the end of its statement, and the rename then shows the finished file
// in one step.
void write_file(const std::filesystem::path& path, const std::string& text) {
    const auto partial = path.string() + ".part";
    std::ofstream(partial) << text;
    std::filesystem::rename(partial, path);
}

// The host side, in the second process: serves one viewer and reports what it
// saw through files in the folder it was given.
TEST(QuicTwoProcesses, DISABLED_HostProcess) {
    const char* folder_text = std::getenv(kPeerFolder);
    ASSERT_NE(folder_text, nullptr);
    const std::filesystem::path folder(folder_text);
    test::AsyncRunner runner;
    auto host = open_host_endpoint(runner.executor(), 0, false);
    ASSERT_TRUE(host) << host.error().full();
    // The endpoint is already open here, so the file's appearance tells the viewer it can dial.
    write_file(folder / "port", std::to_string((*host)->local_addr()->port()));
    runner.run([&]() -> asio::awaitable<void> {
        auto viewer = co_await (*host)->endpoint.accept();
        CO_ASSERT_TRUE(viewer);
        // As after a login: the viewer sends at full speed.
        viewer->open_receive_windows();
        auto key = viewer->export_keying_material("EXPORTER-quorvane-auth", 32);
        CO_ASSERT_TRUE(key);
        // Written before the stream is answered, so the viewer finds it once it has read the
        // reply.
        write_file(folder / "host-key", quorvane::hex_string(*key));

        auto stream = co_await viewer->accept_bi();
        CO_ASSERT_TRUE(stream);
        auto got = co_await stream->recv.read_to_end(kBig * 2);
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(*got == pattern(kBig, 1));
        auto uni = co_await viewer->open_uni();
        CO_ASSERT_TRUE(uni);
        // The viewer reads this stream to its end before it turns to the uni stream, and the end
        // comes only after both writes. The uni write thus has to complete while nobody reads that
        // stream.
        EXPECT_TRUE(co_await stream->send.write_all(pattern(kBig, 2)));
        EXPECT_TRUE(co_await uni->write_all(pattern(kUni, 3)));
        EXPECT_TRUE(co_await stream->send.finish());
        EXPECT_TRUE(co_await uni->finish());

        // Waits for the viewer's close, so both lines tell how the connection ended; the second is
        // "-" when the peer gave no reason.
        const Error closed = co_await viewer->closed();
        write_file(folder / "host-saw",
                   closed.full() + "\n" + viewer->peer_close_reason().value_or("-"));
    }());
}

TEST(QuicTwoProcesses, AViewerDialsAHostInAnotherProcessByAddress) {
    quorvane::test::TempDir folder;
    const std::string setting = std::string(kPeerFolder) + "=" + folder.path().string();
    std::vector<char*> environment;
    // The child gets this process's environment plus the folder. The array holds pointers only, so
    // `setting` must live until the spawn, and a null entry ends the array.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);
    const std::string output = (folder.path() / "host-output").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added: stdout already goes to the file, so stderr
    // joins it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter keeps the child to the host test; without it the child would run this test too
    // and spawn again.
    std::vector<std::string> arguments = {self, "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=QuicTwoProcesses.DISABLED_HostProcess"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environment.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);

    const auto port_file = folder.path() / "port";
    // At most 500 waits of 20 ms, about 10 seconds, after which the assert shows the child's
    // output.
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(port_file)) << read_file(output);
    const auto port = static_cast<uint16_t>(std::stoi(read_file(port_file)));

    test::AsyncRunner runner;
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(test::loopback(port));
        CO_ASSERT_TRUE(dialled) << dialled.error().full();
        auto& host = dialled->connection;
        auto stream = co_await host.open_bi();
        CO_ASSERT_TRUE(stream);
        EXPECT_TRUE(co_await stream->send.write_all(pattern(kBig, 1)));
        EXPECT_TRUE(co_await stream->send.finish());
        auto back = co_await stream->recv.read_to_end(kBig * 2);
        CO_ASSERT_TRUE(back) << back.error().full();
        EXPECT_TRUE(*back == pattern(kBig, 2));
        auto uni = co_await host.accept_uni();
        CO_ASSERT_TRUE(uni);
        auto uni_data = co_await uni->read_to_end(kUni * 2);
        CO_ASSERT_TRUE(uni_data);
        EXPECT_TRUE(*uni_data == pattern(kUni, 3));

        auto key = host.export_keying_material("EXPORTER-quorvane-auth", 32);
        CO_ASSERT_TRUE(key);
        // Both ends of one TLS session derive the same bytes from the same label and length, so
        // equal hex means the two processes share the session.
        EXPECT_EQ(quorvane::hex_string(*key), read_file(folder.path() / "host-key"));
        host.close(5, "viewer stopped");
        co_await host.closed();
    }());

    int status = 0;
    // waitpid with WNOHANG gives 0 while the child runs; the loop allows it about 10 seconds.
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // If the loop reaped the child, this call finds none, returns -1 and leaves `status` as it
    // was. A 0 means the child still runs, so it is killed and reaped before the test fails.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the host process did not end:\n" << read_file(output);
    }
    // gtest exits with 0 only when no test failed, so the host's own expectations count here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(output);
    EXPECT_EQ(read_file(folder.path() / "host-saw"),
              "другая сторона закрыла соединение с ошибкой 5: viewer stopped\nviewer stopped");
}

}  // namespace
}  // namespace quorvane::net
