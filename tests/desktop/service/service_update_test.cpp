/*
 * Exercises the version check and the flow that brings an installed service up to the program's
 * own version. The fixture points the machine root and the config folder into a temporary
 * directory, so a test sets the scene by writing plain files there: the version record, the marker
 * and the host status. Hooks replace the clock, the sleep, the service's state and the elevated
 * run, which rewrites the record only when accepted. Tests then judge the returned message, the
 * elevated switches collected and the marker left on disk.
 */
#include "desktop/service/service_update.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/service/service_files.h"
#include "desktop/unattended/system_host_status.h"
#include "os/linux/known_folders.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceVersion, ThreeUnsignedNumbersWithAnOptionalPlus) {
    // 4294967295 is the largest 32-bit value and passes; 4294967296 in the list below is one past
    // it and fails.
    for (const char* valid : {"1.2.3", "+1.2.3", "0.0.0", "4294967295.1.+2"}) {
        EXPECT_TRUE(is_valid_version(valid)) << valid;
    }
    for (const char* invalid :
         {"1.2", "1.2.3.4", "1..3", "1.2.-3", "", "4294967296.0.0", "1.2.3-beta", "1.2. 3"}) {
        EXPECT_FALSE(is_valid_version(invalid)) << invalid;
    }
}

class ServiceUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            // A skip in SetUp also skips the test body, so nothing below runs half prepared.
            GTEST_SKIP() << "the service's version record is root's";
        }
        fs::create_directories(os::machine_data_folder());
        hooks_.own_version = "0.3.0";
        hooks_.installed = [] { return true; };
        hooks_.running = [this] { return running_; };
        // Keeps only the first argument, so args must not be empty. An accepted run writes the
        // same 0.3.0 as own_version, and a declined one leaves the record untouched.
        hooks_.run_elevated = [this](const std::vector<std::string>& args) {
            elevated_.push_back(args.front());
            if (accept_) {
                std::ofstream(service_version_path()) << "0.3.0";
            }
            return accept_;
        };
        // A fixed clock makes the age of a status report exact.
        hooks_.now_ms = [] { return uint64_t{1700000000000}; };
        hooks_.sleep = [](std::chrono::milliseconds) {};
    }
    void record_installed(const std::string& version) {
        std::ofstream(service_version_path()) << version;
    }
    fs::path marker() const { return *service_update_marker_path(); }

    test::TempDir dir_;
    // Must stay below dir_: members are initialised in order of declaration, and the path has to
    // exist first.
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    ServiceUpdateHooks hooks_;
    std::vector<std::string> elevated_;
    bool accept_ = true;
    bool running_ = true;
};

TEST_F(ServiceUpdateTest, AnUpToDateServiceOrATriedVersionIsLeftAlone) {
    record_installed("0.3.0");
    EXPECT_EQ(*sync_service_update(hooks_), std::nullopt);
    EXPECT_FALSE(fs::exists(marker()));

    // The record is older, but the marker already names 0.3.0, so no second attempt is made.
    record_installed("0.2.44");
    fs::create_directories(marker().parent_path());
    std::ofstream(marker()) << "0.3.0";
    EXPECT_EQ(*sync_service_update(hooks_), std::nullopt);
    EXPECT_TRUE(elevated_.empty());
}

TEST_F(ServiceUpdateTest, AnOlderServiceIsUpdatedAndTheMarkerGoes) {
    // Empties the log so that the search below sees only what this sync wrote.
    test::log_capture()->take();
    auto result = sync_service_update(hooks_);  // no record at all: an old service
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, "Системная служба обновлена до 0.3.0.");
    EXPECT_EQ(elevated_, std::vector<std::string>{"--update-service"});
    EXPECT_FALSE(fs::exists(marker()));
    bool logged = false;
    for (const auto& record : test::log_capture()->take()) {
        logged |= record.message == "обновляю установленную службу старая версия → 0.3.0";
    }
    EXPECT_TRUE(logged);
}

TEST_F(ServiceUpdateTest, ConnectedViewersDeferAndADeclinedPromptKeepsTheMarker) {
    record_installed("0.2.44");
    unattended::Status status;
    status.version = "0.2.44";
    status.session = "Аня";
    // One second old and naming a session, the report counts as current and defers the update. No
    // marker is left, so a later sync can still try.
    status.updated_ms = hooks_.now_ms() - 1000;
    std::ofstream(os::machine_data_folder() / "system-host-status.json")
        << unattended::status_json(status);
    EXPECT_EQ(*sync_service_update(hooks_),
              "Обновление службы отложено до завершения входящих сеансов.");
    EXPECT_FALSE(fs::exists(marker()));

    // A report 6 s old does not defer.
    status.updated_ms = hooks_.now_ms() - 6000;
    std::ofstream(os::machine_data_folder() / "system-host-status.json")
        << unattended::status_json(status);
    // The declined run leaves 0.3.0 in the marker, the very state in which the first test expects
    // the service to be left alone.
    accept_ = false;
    const auto result = sync_service_update(hooks_);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full().find("Разрешите запрос системы"), std::string::npos);
    std::ifstream in(marker());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0.3.0");
}

TEST_F(ServiceUpdateTest, AServiceThatDoesNotComeUpIsReported) {
    record_installed("0.2.44");
    // The elevated run still succeeds and writes the record; only the readiness check fails, hence
    // a message of its own.
    running_ = false;
    const auto updated = update_service_elevated(hooks_);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().full(),
              "Файл службы обновлён, но её готовность ещё не подтверждена. Проверьте статус "
              "подключения.");
    hooks_.installed = [] { return false; };
    EXPECT_EQ(update_service_elevated(hooks_).error().full(), "Системная служба не установлена");
}

}  // namespace
}  // namespace quorvane::service
