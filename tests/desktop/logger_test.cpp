#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "desktop/logger.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::logger {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(LogFileName, ByFirstArgumentAsReceived) {
    struct Case {
        std::optional<std::string_view> first;
        std::string_view file;
        bool root;
    };
    const Case cases[] = {
        {std::nullopt, "quorvane.log", false},
        {"broker", "quorvane-broker.log", true},
        {"service-host", "quorvane-system-host.log", true},
        {"session", "quorvane-session.log", false},
        {"service", "quorvane-service.log", true},
        {"host", "quorvane.log", false},
        {"--wait-pid", "quorvane.log", false},
        {"Broker", "quorvane.log", false},  // exact, case-sensitive
        {"", "quorvane.log", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_file_name(c.first), c.file) << c.first.value_or("(none)");
        EXPECT_EQ(is_root_role(c.first), c.root) << c.first.value_or("(none)");
    }
    EXPECT_EQ(log_folder("broker"), std::filesystem::path("/var/log/quorvane"));
}

TEST(LogFolder, UserRolesLogIntoThePrivateStateFolder) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    {
        test::ScopedEnv state("XDG_STATE_HOME", "relative/state");
        EXPECT_EQ(log_folder(std::nullopt), home.path() / ".local/state/quorvane");
    }
    test::ScopedEnv state("XDG_STATE_HOME", (home.path() / "st").string());
    EXPECT_EQ(log_folder("session"), home.path() / "st/quorvane");
}

TEST(OpenLogFile, AppendsToAPrivateFileAndFollowsNoLinks) {
    test::TempDir dir;
    const auto folder = dir.path() / "state" / "quorvane";
    {
        auto fd = open_log_file(folder, "quorvane.log");
        ASSERT_TRUE(fd) << fd.error().full();
        ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
    }
    {
        auto fd = open_log_file(folder, "quorvane.log");
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
    }
    EXPECT_EQ(read_text(folder / "quorvane.log"), "one\ntwo\n");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folder / "quorvane.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A link planted under the file's name is not followed.
    const auto victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, folder / "quorvane-session.log");
    EXPECT_FALSE(open_log_file(folder, "quorvane-session.log"));
    EXPECT_EQ(read_text(victim), "keep");

    // A FIFO is refused at once rather than blocking the start.
    ASSERT_EQ(::mkfifo((folder / "quorvane-service.log").c_str(), 0600), 0);
    EXPECT_FALSE(open_log_file(folder, "quorvane-service.log"));

    // A link in place of the folder is not followed either.
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_symlink(elsewhere, dir.path() / "linked");
    EXPECT_FALSE(open_log_file(dir.path() / "linked", "quorvane.log"));
}

// Installation changes the whole process, so it runs in a child.
int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallProcessLogger, RoleFileAndLevelFromTheEnvironment) {
    test::TempDir dir;
    test::ScopedEnv state("XDG_STATE_HOME", dir.path().string());
    const auto folder = dir.path() / "quorvane";

    test::ScopedEnv level("QUORVANE_LOG", "debug");
    EXPECT_EQ(run_in_child([] {
                  const std::vector<std::string> args = {"session", "123456789"};
                  if (!install_process_logger(args) || install_process_logger(args)) {
                      return 1;
                  }
                  log_debug("quorvane::viewer", "видно {}", 1);
                  log_trace("quorvane::viewer", "не видно");
                  log_info("ngtcp2", "чужое");
                  return 0;
              }),
              0);
    const std::string session_log = read_text(folder / "quorvane-session.log");
    EXPECT_TRUE(session_log.ends_with("] отладка: видно 1\n")) << session_log;
    EXPECT_EQ(session_log.find("не видно"), std::string::npos);
    EXPECT_EQ(session_log.find("чужое"), std::string::npos);

    test::ScopedEnv unset_level("QUORVANE_LOG", std::nullopt);
    EXPECT_EQ(run_in_child([] {
                  install_process_logger({});
                  log_debug("quorvane", "скрыто");
                  log_info("quorvane", "сведения");
                  return 0;
              }),
              0);
    const std::string main_log = read_text(folder / "quorvane.log");
    EXPECT_TRUE(main_log.starts_with("[")) << main_log;
    EXPECT_TRUE(main_log.ends_with("] сведения\n")) << main_log;
    EXPECT_EQ(main_log.find("скрыто"), std::string::npos);
}

TEST(InstallProcessLogger, WithoutAWritableFolderLinesGoToStandardErrorOnly) {
    test::TempDir dir;
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "";
    test::ScopedEnv state("XDG_STATE_HOME", blocker.string());  // a file, not a folder
    const auto err_path = dir.path() / "stderr.txt";
    EXPECT_EQ(run_in_child([&] {
                  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0 || !install_process_logger({})) {
                      return 1;
                  }
                  log_warn("quorvane", "без файла");
                  return 0;
              }),
              0);
    EXPECT_TRUE(read_text(err_path).ends_with("] внимание: без файла\n")) << read_text(err_path);
    EXPECT_EQ(read_text(blocker), "");
}

}  // namespace
}  // namespace quorvane::logger
