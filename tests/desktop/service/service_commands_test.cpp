#include "desktop/service/service_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/device_key.h"
#include "os/linux/known_folders.h"
#include "support/desktop/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

class ServiceCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the machine data folder is root's";
        }
    }
    fs::path hand_over(const unattended::Settings& settings) {
        const auto sealed = unattended::seal_system_host_settings(settings);
        EXPECT_TRUE(sealed) << sealed.error().full();
        const fs::path file = dir_.path() / "quorvane-system-1.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(sealed->data()),
                   static_cast<std::streamsize>(sealed->size()));
        return file;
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
    // The machine key exists before the owner's window seals (the install made it).
    std::filesystem::create_directories(os::machine_data_folder());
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

    // A link planted at the settings file, or at the owner's folder, is refused.
    fs::remove(owner / "system-host.bin");
    fs::create_symlink("/etc/passwd", owner / "system-host.bin");
    EXPECT_FALSE(install_unattended_settings(hand_over(settings())));
    fs::remove_all(owner);
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_symlink(dir_.path() / "elsewhere", owner);
    EXPECT_FALSE(install_unattended_settings(hand_over(settings())));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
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
