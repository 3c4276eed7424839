#include "desktop/service/service_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/unique_fd.h"
#include "desktop/service/former_owner_sweep.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/run_system_host.h"
#include "desktop/unattended/system_host_hand_over.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "net/device_key.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "support/desktop/former_owner_leftover.h"
#include "support/desktop/run_binary.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

// Files the former owner makes at the top of its folder: far more than the install's own 2 s
// remove. An install that removed them all before it returned took 7.1 s for these on a loaded
// test machine (tmpfs), and 62 s for 2,000,000 on disk.
constexpr int kLeftoverFiles = 1000000;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system host's report, written as its host writes it for `owner`.
void write_status_as(uid_t owner) {
    const std::string text = unattended::status_json({.version = "1", .updated_ms = 1});
    ASSERT_TRUE(
        os::write_file_secure(os::machine_data_folder() / unattended::kStatusFileName,
                              std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              std::to_string(owner)));
}

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A chain of `depth` folders of `owner`'s under `parent`/`name`, as a former owner can make one.
void make_deep_tree(const fs::path& parent, const std::string& name, int depth, uid_t owner) {
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string step = name;
    for (int level = 0; level < depth && folder; ++level) {
        ASSERT_EQ(::mkdirat(folder.get(), step.c_str(), 0700), 0) << level;
        UniqueFd next(::openat(folder.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(next) << level;
        ASSERT_EQ(::fchown(next.get(), owner, owner), 0);
        folder = std::move(next);
        step = "d";
    }
}

// Whether `user` can open `path` for writing, or put a file of its own in its place.
bool user_can_change(uid_t user, const fs::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
            ::_exit(3);
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        const fs::path own = "/tmp/quorvane-policy-" + std::to_string(::getpid());
        const int made = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool replaced = made >= 0 && ::rename(own.c_str(), path.c_str()) == 0;
        ::unlink(own.c_str());
        ::_exit(fd >= 0 || replaced ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

class ServiceCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the machine data folder is root's";
        }
    }
    // The owner's config folder, as the owner's window has it.
    fs::path config_folder(uid_t owner) {
        const fs::path folder = dir_.path() / "home" / std::to_string(owner);
        fs::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        return folder;
    }
    // The hand-over as the owner's window leaves it, beside the owner's key.
    fs::path hand_over(const unattended::Settings& settings) {
        const auto folder = config_folder(*os::parse_owner_text(settings.owner));
        auto file = unattended::write_system_host_hand_over(settings, folder);
        EXPECT_TRUE(file) << file.error().full();
        return file.value_or(folder / "missing");
    }
    unattended::Settings settings() const {
        std::array<uint8_t, 32> seed{};
        unattended::Settings s;
        s.owner = "65534";
        s.server = "id.example.test";
        s.key = hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
        s.password = "123456";
        s.permanent = "12345678";
        s.port = 26660;
        s.fps = 30;
        s.viewer_policy.enabled = true;
        return s;
    }

    test::TempDir dir_;
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
};

TEST_F(ServiceCommandsTest, HandOverLandsWithTheOwnerAndKeepsAnExistingPolicy) {
    const auto installed = install_unattended_settings(hand_over(settings()));
    ASSERT_TRUE(installed) << installed.error().full();
    const fs::path data = os::machine_data_folder();
    const fs::path owner = data / "owner";
    EXPECT_EQ(stat_of(data).st_uid, 0u);
    EXPECT_EQ(stat_of(data).st_mode & 07777, 0755u);
    // The settings lie in their owner's folder, which the owner may write in and nobody else.
    EXPECT_EQ(stat_of(owner).st_uid, 65534u);
    EXPECT_EQ(stat_of(owner).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(owner / "system-host.bin").st_uid, 65534u);
    EXPECT_EQ(stat_of(owner / "system-host.bin").st_mode & 07777, 0600u);
    // Sealed anew with a key of the owner's in that folder, not with the hand-over's key.
    EXPECT_EQ(stat_of(owner / "seal.key").st_uid, 65534u);
    EXPECT_EQ(stat_of(owner / "seal.key").st_mode & 07777, 0600u);
    auto loaded = unattended::load_system_host_settings();
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(*loaded, settings());
    std::ifstream policy(data / "viewer-policy.json");
    std::string text((std::istreambuf_iterator<char>(policy)), {});
    EXPECT_EQ(text, R"({"enabled":true,"blocked":[]})");

    // A reinstall keeps the policy the system host has by now.
    std::ofstream(data / "viewer-policy.json") << R"({"enabled":false,"blocked":["ab"]})";
    ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
    std::ifstream again(data / "viewer-policy.json");
    text.assign(std::istreambuf_iterator<char>(again), {});
    EXPECT_EQ(text, R"({"enabled":false,"blocked":["ab"]})");

    // Settings of another owner: the folder is handed over and the last owner's command goes.
    std::ofstream(owner / "viewer-action.json") << R"({"Kick":"s1"})";
    auto other = settings();
    other.owner = "65533";
    ASSERT_TRUE(install_unattended_settings(hand_over(other)));
    EXPECT_EQ(stat_of(owner).st_uid, 65533u);
    EXPECT_EQ(stat_of(owner).st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(owner / "viewer-action.json"));
    EXPECT_EQ(unattended::load_system_host_settings()->owner, "65533");
    // The former owner's key went with the folder: the new owner's is another.
    EXPECT_EQ(stat_of(owner / "seal.key").st_uid, 65533u);

    // A link planted at the settings file, or at the owner's folder itself, goes with the
    // former folder; what it named is left alone.
    fs::remove(owner / "system-host.bin");
    fs::create_symlink("/etc/passwd", owner / "system-host.bin");
    ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(owner / "system-host.bin")));
    fs::remove_all(owner);
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_symlink(dir_.path() / "elsewhere", owner);
    ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
    EXPECT_FALSE(fs::is_symlink(owner));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
    EXPECT_EQ(unattended::load_system_host_settings()->owner, "65534");
}

// At the hand-over from A to B nothing of A's stays A's: the system host's policy is root's
// (A can neither write nor replace it, and one still A's is refused by the system host), A's
// report goes, and A's folder is root's and unenterable at once, whatever is left of it
// removed by the next sweep of the service.
TEST_F(ServiceCommandsTest, AHandOverLeavesTheFormerOwnerNothing) {
    constexpr uid_t kA = 65534;
    constexpr uid_t kB = 65533;
    const fs::path data = os::machine_data_folder();
    const fs::path policy = data / "viewer-policy.json";
    ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
    // A's policy as an earlier release left it, and A's report as A's system host writes it.
    ASSERT_EQ(::chown(policy.c_str(), kA, kA), 0);
    EXPECT_TRUE(unattended::check_policy_owner(policy, "65534")) << "the owner's own";
    write_status_as(kA);

    auto other = settings();
    other.owner = "65533";
    other.viewer_policy.enabled = false;
    const auto given = install_unattended_settings(hand_over(other));
    ASSERT_TRUE(given) << given.error().full();
    EXPECT_EQ(stat_of(policy).st_uid, 0u);
    EXPECT_EQ(stat_of(policy).st_mode & 07777, 0600u);
    std::ifstream in(policy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"enabled":false,"blocked":[]})");
    EXPECT_FALSE(user_can_change(kA, policy));
    EXPECT_TRUE(unattended::check_policy_owner(policy, "65533"));
    ASSERT_EQ(::chown(policy.c_str(), kA, kA), 0);
    EXPECT_FALSE(unattended::check_policy_owner(policy, "65533")) << "A's is not B's host's";
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "system-host-status.json")));
    EXPECT_EQ(stat_of(data / "owner").st_uid, kB);

    // B's own report stays with a reinstall for B; a report under any other name than a file
    // of B's goes, and what a link there names stays.
    write_status_as(kB);
    ASSERT_TRUE(install_unattended_settings(hand_over(other)));
    EXPECT_EQ(stat_of(data / "system-host-status.json").st_uid, kB);
    fs::remove(data / "system-host-status.json");
    std::ofstream(dir_.path() / "kept.json") << "kept";
    fs::create_symlink(dir_.path() / "kept.json", data / "system-host-status.json");
    unattended::drop_former_owner_status();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "system-host-status.json")));
    EXPECT_EQ(read_text(dir_.path() / "kept.json"), "kept");

    // A leftover of 5,000 levels (an earlier release's) goes with one sweep.
    make_deep_tree(data, "owner.1.gone", 5000, kA);
    unattended::sweep_former_owner_folders();
    EXPECT_FALSE(fs::exists(data / "owner.1.gone"));
}

// The administrator's install waits on what the former owner left for its own 2 s at most,
// however much that is, and leaves the rest to the service's sweep: the hand-over returns
// within 3 s (the install's 2 s, and 1 s for the rest of it, sealing and writing, on a loaded
// machine, where that takes well under 0.1 s alone). What is left is root's and unenterable
// and goes with the service's sweep.
TEST_F(ServiceCommandsTest, TheInstallWaitsOnNoFormerOwnersLeftover) {
    using namespace std::chrono_literals;
    constexpr uid_t kA = 65534;
    struct Case {
        const char* what;
        int files;
        bool chain;
    };
    for (const Case& leftover : {Case{"files at the top", kLeftoverFiles, false},
                                 Case{"a chain that a process of A's extends", 0, true}}) {
        SCOPED_TRACE(leftover.what);
        ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
        const fs::path folder = unattended::owner_folder_path();
        ASSERT_TRUE(test::make_files_as(folder, kA, leftover.files));
        std::optional<test::GrowingChain> chain;
        if (leftover.chain) {
            chain.emplace(folder, kA, 20000, true);
            ASSERT_TRUE(chain->ok());
            while (chain->levels() < 20000) {
                std::this_thread::sleep_for(10ms);
            }
        }
        auto other = settings();
        other.owner = "65533";
        const fs::path file = hand_over(other);
        const auto start = std::chrono::steady_clock::now();
        const auto given = install_unattended_settings(file);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(given) << given.error().full();
        EXPECT_LT(took, 3s) << took.count() << " ms";
        RecordProperty(leftover.chain ? "install_with_chain_ms" : "install_with_files_ms",
                       static_cast<int>(took.count()));
        if (!leftover.chain) {
            const auto left = test::former_owner_leftovers();
            ASSERT_EQ(left.size(), 1u) << "more than the install's own time removes";
            EXPECT_EQ(stat_of(left[0]).st_uid, 0u);
            EXPECT_EQ(stat_of(left[0]).st_mode & 07777, 0u);
            EXPECT_FALSE(user_can_change(kA, left[0] / "f1"));
        }
        chain.reset();
        const FormerOwnerSweep sweep(unattended::former_owner_sweeper());
        EXPECT_TRUE(
            test::eventually([] { return test::former_owner_leftovers().empty(); }, 120s, 50ms));
    }
}

// Removing the service withdraws the grant: the owner's settings no longer load (so a later
// plain install starts no system host) until the elevated install names an owner again.
TEST_F(ServiceCommandsTest, WithdrawnGrantLoadsNoSettingsUntilTheNextHandOver) {
    ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
    ASSERT_TRUE(unattended::load_system_host_settings());
    const fs::path data = os::machine_data_folder();
    write_status_as(65534);
    ASSERT_TRUE(unattended::withdraw_owner_folder());
    EXPECT_FALSE(fs::exists(data / "owner.grant"));
    EXPECT_FALSE(fs::exists(data / "owner"));
    EXPECT_FALSE(fs::exists(data / "system-host-status.json")) << "the report goes with the grant";
    EXPECT_FALSE(unattended::load_system_host_settings());
    ASSERT_TRUE(install_unattended_settings(hand_over(settings())));
    EXPECT_TRUE(unattended::load_system_host_settings());
}

// Only the user whose folder holds the hand-over, and whose key sealed it, can hand over
// settings, and only their own.
TEST_F(ServiceCommandsTest, HandOverNamingAnotherOwnerThanItsFolderIsRefused) {
    auto forged = settings();  // owner 65534
    const fs::path folder = config_folder(65533);
    const UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto sealed =
        unattended::seal_settings_with(forged, {fd.get(), 65533, os::SealScope::User, folder});
    ASSERT_TRUE(sealed) << sealed.error().full();
    const fs::path file = folder / "quorvane-system-7.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()),
               static_cast<std::streamsize>(sealed->size()));
    const auto installed = install_unattended_settings(file);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), file.string() + ": настройки другого владельца");
    EXPECT_FALSE(fs::exists(os::machine_data_folder() / "owner"));

    // Nor does a folder that others may write in vouch for its files.
    forged.owner = "65533";
    const fs::path own = hand_over(forged);
    ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
    EXPECT_FALSE(install_unattended_settings(own));
    EXPECT_FALSE(fs::exists(os::machine_data_folder() / "owner"));
}

TEST_F(ServiceCommandsTest, AHandOverThatIsALinkOrTooLargeIsNeverRead) {
    std::filesystem::create_directories(os::machine_data_folder());
    const fs::path real = hand_over(settings());
    const fs::path link = dir_.path() / "link.bin";
    fs::create_symlink(real, link);
    auto installed = install_unattended_settings(link);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), link.string() + " — ссылка; установка остановлена");

    // A file past the limit is refused; a device that never ends is not read at all.
    const fs::path big = dir_.path() / "big.bin";
    std::ofstream(big) << std::string(unattended::kSettingsFileLimit + 1, 'x');
    installed = install_unattended_settings(big);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), "Файл системного хоста слишком большой");
    installed = install_unattended_settings("/dev/zero");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), "/dev/zero — не обычный файл");
    EXPECT_FALSE(fs::exists(unattended::system_host_settings_path()));
}

TEST_F(ServiceCommandsTest, UpdateWithoutAnInstalledServiceIsRefused) {
    const auto run = test::run_quorvane({"--update-service"},
                                        {{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Системная служба не установлена"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quorvane::service
