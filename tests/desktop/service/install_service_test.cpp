/*
 * Runs install_service and remove_service as root under a temporary machine root, then checks the
 * files on disk, the order of service manager calls and the exact error texts. The fixture fills
 * InstallHooks with a fake manager, a command recorder and a sleep that does nothing, so no real
 * unit or firewall is touched by an install. Several tests install once to get a former state,
 * change the program file or the fake's behaviour, and call again. The hooks point into the
 * fixture, so a test steers a later call by setting a member.
 */
#include "desktop/service/install_service.h"

#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/service/service_files.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "os/linux/known_folders.h"
#include "support/desktop/run_binary.h"
#include "support/fixture_process.h"
#include "support/log_capture.h"
#include "support/os/service_manager_fake.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat describes a link itself, not its target. On failure the zeroed result would look
// root-owned, but the EXPECT has already failed the test.
struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

class InstallServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running. The tests give files to other
        // users and expect root-owned results, which needs root.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installation is root's";
        }
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // an install copies it.
        std::ofstream(program_) << "program v2";
        hooks_.manager = &manager_;
        hooks_.own_executable = program_;
        // Reads firewall_code_ when it is called, so a test can still choose the exit code after
        // SetUp.
        hooks_.run = [this](const std::vector<std::string>& argv) -> Result<int> {
            commands_.push_back(argv);
            return firewall_code_;
        };
        // Waiting for a stop takes no real time here; the fake's poll count decides how long it
        // seems to last.
        hooks_.sleep = [](std::chrono::milliseconds) {};
    }

    test::TempDir dir_;
    // Must stay below dir_, because members are initialised in declaration order and both this and
    // program_ read its path.
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
    fs::path program_ = dir_.path() / "quorvane";
    test::FakeServiceManager manager_;
    std::vector<std::vector<std::string>> commands_;
    int firewall_code_ = 0;
    InstallHooks hooks_;
};

TEST_F(InstallServiceTest, FirstInstallLeavesRootOwnedFilesAndARunningEnabledUnit) {
    ASSERT_TRUE(install_service(hooks_));
    const fs::path executable = service_executable_path();
    EXPECT_EQ(executable, dir_.path() / "opt/quorvane/quorvane-service");
    EXPECT_EQ(read_text(executable), "program v2");
    // The mask 07777 drops the file type but keeps setuid, setgid and sticky, so equality with
    // 0755 also shows that none of those is set.
    EXPECT_EQ(stat_of(executable).st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(executable).st_uid, 0u);
    // The executable is 0755, but a folder of 0700 keeps users other than root from reaching it.
    EXPECT_EQ(stat_of(os::program_folder()).st_mode & 07777, 0700u);
    for (const fs::path& file : {service_unit_path(), polkit_action_path()}) {
        EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u) << file;
        EXPECT_EQ(stat_of(file).st_uid, 0u) << file;
    }
    EXPECT_EQ(service_unit_path(), dir_.path() / "etc/systemd/system/quorvane-input.service");
    EXPECT_EQ(read_text(service_unit_path()), service_unit_text(executable));
    // Pins the quoted path and the argument by hand, since the comparison above would follow any
    // change in service_unit_text.
    EXPECT_NE(
        read_text(service_unit_path()).find("ExecStart=\"" + executable.string() + "\" service\n"),
        std::string::npos);
    EXPECT_NE(read_text(polkit_action_path()).find(executable.string()), std::string::npos);
    EXPECT_TRUE(service_installed());
    // The reload precedes enable so that the manager knows the new unit file. No stop is recorded,
    // as nothing runs before a first install.
    EXPECT_EQ(manager_.calls, (std::vector<std::string>{"reload", "enable quorvane-input.service",
                                                        "start quorvane-input.service"}));
    // Helpers run from argument vectors, never a shell.
    ASSERT_FALSE(commands_.empty());
    for (const auto& argv : commands_) {
        EXPECT_EQ(argv.front(), "nft");
    }
}

TEST_F(InstallServiceTest, ASecondInstallStopsReplacesAndRestartsWithTheSameFiles) {
    ASSERT_TRUE(install_service(hooks_));
    const std::string unit = read_text(service_unit_path());
    // Forgets the first install's calls, so front() and back() below belong to the second.
    manager_.calls.clear();
    manager_.slow_stop_polls = 3;
    std::ofstream(program_) << "program v3";

    ASSERT_TRUE(install_service(hooks_));
    EXPECT_EQ(read_text(service_executable_path()), "program v3");
    // The replaced program is kept beside the new one: after v3 goes in, v2 is found at the
    // previous path.
    EXPECT_EQ(read_text(previous_executable_path(service_executable_path())), "program v2");
    EXPECT_EQ(read_text(service_unit_path()), unit);
    EXPECT_EQ(manager_.calls.front(), "stop quorvane-input.service");
    EXPECT_EQ(manager_.calls.back(), "start quorvane-input.service");

    // Installing from the service's own copy copies nothing.
    hooks_.own_executable = service_executable_path();
    ASSERT_TRUE(install_service(hooks_));
    // Source and target are now one file; a copy that truncated its target first would have
    // emptied it.
    EXPECT_EQ(read_text(service_executable_path()), "program v3");
}

// A former owner's system host goes on writing its report until the service stops, after the
// hand-over to the next owner: the install removes that report once the service has stopped,
// and keeps the report of the owner the grant names.
TEST_F(InstallServiceTest, AFormerOwnersReportGoesOnceTheServiceHasStopped) {
    ASSERT_TRUE(install_service(hooks_));
    // The grant now names 65533, so a report owned by 65534 counts as a former owner's.
    ASSERT_TRUE(unattended::give_owner_folder(65533));
    const fs::path report = os::machine_data_folder() / unattended::kStatusFileName;
    const auto write_report_as = [&](uid_t owner) {
        std::ofstream(report) << "{}";
        ASSERT_EQ(::chown(report.c_str(), owner, owner), 0);
    };
    // Writes the report during the stop itself, so a cleanup that ran only before the stop would
    // leave it behind.
    manager_.on_stop = [&] { write_report_as(65534); };
    ASSERT_TRUE(install_service(hooks_));
    // symlink_status doesn't follow links, so even a dangling link at this path would count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(report)));

    manager_.on_stop = [&] { write_report_as(65533); };
    ASSERT_TRUE(install_service(hooks_));
    EXPECT_EQ(stat_of(report).st_uid, 65533u);
}

TEST_F(InstallServiceTest, ANewCopyThatDoesNotStartIsRolledBack) {
    ASSERT_TRUE(install_service(hooks_));
    std::ofstream(program_) << "broken v3";
    // Set after the first install, so the one failure hits the start of v3 and the next start
    // succeeds.
    manager_.failing_starts = 1;
    std::vector<std::string> started_with;
    // Reads the executable at the moment of each start, which shows the copy that start would run,
    // not just the one left at the end.
    manager_.on_start = [&] { started_with.push_back(read_text(service_executable_path())); };

    const auto installed = install_service(hooks_);
    // The install still reports the failed start of the new copy, although the former one was put
    // back and started.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(),
              "запустить службу ввода: Unit failed (org.freedesktop.systemd1.UnitFailed)");
    EXPECT_EQ(started_with, (std::vector<std::string>{"broken v3", "program v2"}));
    EXPECT_EQ(read_text(service_executable_path()), "program v2");
    EXPECT_EQ(stat_of(service_executable_path()).st_mode & 07777, 0755u);
}

TEST_F(InstallServiceTest, ACrashLoopingNewCopyAtTheStartLimitStillGivesBackTheFormerService) {
    ASSERT_TRUE(install_service(hooks_));
    std::ofstream(program_) << "crashing v3";
    manager_.failing_starts = 1;
    // Mimics systemd's start limit, under which a unit that failed too often refuses further
    // starts until reset-failed clears it.
    manager_.enforce_start_limit = true;
    manager_.calls.clear();

    ASSERT_FALSE(install_service(hooks_));
    EXPECT_EQ(read_text(service_executable_path()), "program v2");
    EXPECT_EQ(manager_.states["quorvane-input.service"], "active");
    // The reset must fall between the two starts: without it the restored v2 would be refused for
    // the failures of v3.
    EXPECT_EQ(std::vector<std::string>(manager_.calls.end() - 3, manager_.calls.end()),
              (std::vector<std::string>{"start quorvane-input.service",
                                        "reset-failed quorvane-input.service",
                                        "start quorvane-input.service"}));
}

TEST_F(InstallServiceTest, AStuckServiceOrALinkedFolderEndsTheInstallation) {
    // Marks the unit as running without an install, so the installation has to stop it first.
    manager_.states["quorvane-input.service"] = "active";
    manager_.slow_stop_polls = 1000;
    auto installed = install_service(hooks_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), "Служба Quorvane не остановилась за 15 секунд");
    // The stop comes before the copy, so a timeout leaves no executable behind.
    EXPECT_FALSE(fs::exists(service_executable_path()));

    // A link in place of the program folder: nothing is copied, the old service restarts.
    manager_ = {};
    fs::create_directories(dir_.path() / "opt");
    fs::create_directory(dir_.path() / "elsewhere");
    fs::create_directory_symlink(dir_.path() / "elsewhere", os::program_folder());
    installed = install_service(hooks_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(),
              os::program_folder().string() + " — ссылка; установка остановлена");
    // Proves the link was not followed: nothing was written into the folder it names.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
    EXPECT_EQ(manager_.calls, std::vector<std::string>{"start quorvane-input.service"});
}

TEST_F(InstallServiceTest, AFirewallFailureOnlyWarns) {
    firewall_code_ = 1;
    // Discards earlier records, so only a warning logged by this install can satisfy the check.
    test::log_capture()->take();
    ASSERT_TRUE(install_service(hooks_));
    bool warned = false;
    for (const auto& record : test::log_capture()->take()) {
        warned |=
            record.level == LogLevel::Warn &&
            record.message == "Не удалось разрешить локальное обнаружение Quorvane в брандмауэре";
    }
    EXPECT_TRUE(warned);
}

TEST_F(InstallServiceTest, DiscoveryIsOpenOnlyToTheSubnetsOfThisMachinesAdapters) {
    auto link = [](uint16_t type, std::vector<std::pair<const char*, uint8_t>> addresses) {
        os::NetworkLink made;
        made.type = type;
        for (const auto& [address, prefix] : addresses) {
            made.ipv4.push_back({asio::ip::make_address_v4(address), prefix});
        }
        return made;
    };
    const std::vector<os::NetworkLink> links = {
        link(ARPHRD_LOOPBACK, {{"127.0.0.1", 8}}),
        link(ARPHRD_ETHER, {{"192.168.1.23", 24}, {"10.1.2.3", 8}, {"0.0.0.1", 0}}),
        link(ARPHRD_ETHER, {{"192.168.1.40", 24}, {"172.16.5.9", 32}}),
    };
    hooks_.read_links = [&]() -> Result<std::vector<os::NetworkLink>> { return links; };
    ASSERT_TRUE(install_service(hooks_));
    ASSERT_EQ(commands_, lan_discovery_commands(links));
    std::string script;
    // Drops argv[0] and joins the rest into one line per command, which nft can read as a script:
    // nft, add, table would become "add table".
    for (const auto& argv : commands_) {
        for (size_t i = 1; i < argv.size(); ++i) {
            script += argv[i] + (i + 1 < argv.size() ? " " : "\n");
        }
    }
    EXPECT_NE(script.find("ip saddr { 192.168.1.0/24, 10.0.0.0/8, 172.16.5.9/32 } udp dport "
                          "26660 accept"),
              std::string::npos)
        << script;
    // IPv6 discovery is open to the link-local range, whatever IPv4 addresses the adapters have.
    EXPECT_NE(script.find("ip6 saddr fe80::/10 udp dport 26660 accept"), std::string::npos);
    EXPECT_EQ(script.find("127.0.0.0"), std::string::npos);
    EXPECT_EQ(script.find("fib"), std::string::npos) << "any source with a route back";

    // The kernel takes the rules as they stand (in a network namespace of the test's own).
    if (test::find_program("nft").empty() || test::find_program("unshare").empty()) {
        GTEST_SKIP() << "no nft";
    }
    const fs::path file = dir_.path() / "rules.nft";
    std::ofstream(file) << script;
    // unshare -n gives nft an empty network namespace, so the host's rules stay as they are. The
    // file path arrives as $0 and is never parsed as shell text; the chain is listed only if
    // loading succeeded.
    const auto run = test::run_program(
        test::find_program("unshare"),
        {"-n", "--", "sh", "-c", "nft -f \"$0\" && nft list chain inet quorvane lan-discovery",
         file.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // nft prints the set sorted and a /32 as a bare address, so this text differs from the
    // script's.
    EXPECT_NE(run.out.find("ip saddr { 10.0.0.0/8, 172.16.5.9, 192.168.1.0/24 } udp dport 26660 "
                           "accept"),
              std::string::npos)
        << run.out;
}

TEST_F(InstallServiceTest, RemovalStopsAndUnregistersButKeepsTheProgramCopy) {
    EXPECT_EQ(remove_service(hooks_).error().full(), "открыть службу: служба не установлена");
    ASSERT_TRUE(install_service(hooks_));
    fs::create_directories(unattended::owner_folder_path());
    std::ofstream(unattended::system_host_settings_path()) << "sealed";
    manager_.calls.clear();
    manager_.slow_stop_polls = 2;
    test::log_capture()->take();

    ASSERT_TRUE(remove_service(hooks_));
    // The reload comes last, so the manager drops a unit whose file is already gone.
    EXPECT_EQ(manager_.calls,
              (std::vector<std::string>{"stop quorvane-input.service",
                                        "disable quorvane-input.service", "reload"}));
    EXPECT_FALSE(fs::exists(service_unit_path()));
    EXPECT_FALSE(fs::exists(polkit_action_path()));
    EXPECT_FALSE(fs::exists(unattended::system_host_settings_path()));
    // The grant goes with the owner's folder: a later install starts no unattended access.
    EXPECT_FALSE(fs::exists(unattended::owner_folder_path()));
    EXPECT_TRUE(fs::exists(service_executable_path()));
    // The executable is still there, so its presence alone must not make the service count as
    // installed.
    EXPECT_FALSE(service_installed());
    bool logged = false;
    for (const auto& record : test::log_capture()->take()) {
        logged |= record.message == "служба ввода удалена";
    }
    EXPECT_TRUE(logged);
}

TEST_F(InstallServiceTest, RemovalGoesOnWhenTheStopFails) {
    ASSERT_TRUE(install_service(hooks_));
    manager_.failing_stops = 1;
    manager_.calls.clear();

    ASSERT_TRUE(remove_service(hooks_));
    // The same three calls as in a clean removal: a failed stop neither skips the disable and
    // reload nor turns the result into an error.
    EXPECT_EQ(manager_.calls,
              (std::vector<std::string>{"stop quorvane-input.service",
                                        "disable quorvane-input.service", "reload"}));
    EXPECT_FALSE(fs::exists(service_unit_path()));
    EXPECT_FALSE(service_installed());
}

}  // namespace
}  // namespace quorvane::service
