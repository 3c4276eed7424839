#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/unattended/viewer_action.h"
#include "net/device_key.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::unattended {
namespace {

namespace fs = std::filesystem;
using quorvane::net::Action;

Status sample_status() {
    Status status;
    status.version = "0.2.44";
    status.id = 123456789;
    status.online = true;
    status.via_tcp = false;
    status.session = "Аня, Боря";
    status.viewers = 2;
    status.updated_ms = 1700000000000;
    quorvane::net::Snapshot snapshot;
    snapshot.policy.blocked = {"bb", "aa"};
    snapshot.viewers.push_back({"s1", std::nullopt, "Аня", {true, false, true}});
    status.supervision = snapshot;
    return status;
}

TEST(SystemHostStatusFile, ExactCompactJsonAndItsStrictReader) {
    EXPECT_EQ(status_json(sample_status()),
              R"({"version":"0.2.44","id":123456789,"online":true,"via_tcp":false,)"
              R"("session":"Аня, Боря","viewers":2,"error":null,"updated_ms":1700000000000,)"
              R"("supervision":{"policy":{"enabled":false,"blocked":["aa","bb"]},"viewers":[)"
              R"({"session":"s1","device":null,"name":"Аня","permissions":{"control":true,)"
              R"("audio":false,"microphone":true}}]},"supervision_error":null})");
    EXPECT_EQ(*read_status_json(status_json(sample_status())), sample_status());

    auto minimal = read_status_json(R"({"updated_ms":5,"via_tcp":true,"online":true,)"
                                    R"("version":"1.0.0","extra":1})");
    ASSERT_TRUE(minimal) << minimal.error().full();
    EXPECT_EQ(minimal->viewers, 0u);
    EXPECT_FALSE(minimal->supervision);
    EXPECT_EQ(read_status_json(R"({"version":"1","via_tcp":true,"updated_ms":5})").error().full(),
              "missing field `online`");
    EXPECT_EQ(read_status_json(R"(["1",null,true])").error().full(),
              "invalid length 3, expected struct Status with 10 elements");
    EXPECT_TRUE(read_status_json(R"(["1",null,true,false,null,0,null,5,null,null])").has_value());
}

TEST(ViewerActionFile, EveryVariantReadsBackAndUnknownOnesAreNamed) {
    const std::vector<std::pair<Action, std::string>> cases = {
        {Action{Action::Enable{true}}, R"({"Enable":true})"},
        {Action{Action::Permissions{"s1", {false, true, false}}},
         R"({"Permissions":{"session":"s1","permissions":{"control":false,"audio":true,)"
         R"("microphone":false}}})"},
        {Action{Action::Kick{"s2"}}, R"({"Kick":"s2"})"},
        {Action{Action::Block{"s3"}}, R"({"Block":"s3"})"},
        {Action{Action::Unblock{"ab"}}, R"({"Unblock":"ab"})"},
    };
    for (const auto& [action, text] : cases) {
        EXPECT_EQ(action_json(action), text);
        auto read = read_action_json(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(action_json(*read), text);
    }
    auto array_form = read_action_json(
        R"({"Permissions":["s1",{"control":true,"audio":true,"microphone":true}]})");
    ASSERT_TRUE(array_form) << array_form.error().full();
    EXPECT_EQ(std::get<Action::Permissions>(array_form->command).session, "s1");
    EXPECT_EQ(read_action_json(R"({"Reboot":true})").error().full(),
              "unknown variant `Reboot`, expected one of `Enable`, `Permissions`, `Kick`, "
              "`Block`, `Unblock`");
    EXPECT_FALSE(read_action_json(R"({"Kick":"a","Kick":"b"})"));
}

class OwnerFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the machine data folder is root's";
        }
        ASSERT_TRUE(os::open_owned_folder(data_, 0, 0755));
    }
    void write(const std::string& name, const std::string& text, uid_t owner = 0) {
        write_in(data_, name, text, owner);
    }
    // A command in the owner's folder, written by `writer`.
    void command(const std::string& text, uid_t writer) {
        write_in(unattended::owner_folder_path(), kActionFileName, text, writer);
    }
    void write_in(const fs::path& folder, const std::string& name, const std::string& text,
                  uid_t owner) {
        std::ofstream(folder / name) << text;
        ASSERT_EQ(::chown((folder / name).c_str(), owner, owner), 0);
    }
    // One intake round; the commands it applied.
    std::vector<std::string> take(uid_t owner, quorvane::Status result = {}) {
        std::vector<std::string> applied;
        take_viewer_action(
            owner,
            [&](const Action& action) {
                applied.push_back(action_json(action));
                return result;
            },
            last_error_);
        return applied;
    }

    test::TempDir dir_;
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
    fs::path data_ = os::machine_data_folder();
    std::optional<std::string> last_error_ = "old";
};

TEST_F(OwnerFilesTest, IntakeAppliesOnlyTheOwnersCommandsAndReportsFailures) {
    ASSERT_TRUE(give_owner_folder(1000));
    const fs::path owner = owner_folder_path();
    EXPECT_TRUE(take(1000).empty());
    EXPECT_EQ(last_error_, "old");  // a round without a file changes nothing

    command(R"({"Kick":"s1"})", 1000);
    EXPECT_EQ(take(1000), std::vector<std::string>{R"({"Kick":"s1"})"});
    EXPECT_FALSE(last_error_);
    EXPECT_FALSE(fs::exists(owner / kActionFileName));

    command(R"({"Kick":"gone"})", 0);
    EXPECT_EQ(take(1000, quorvane::Status(fail("Зритель уже отключился"))).size(), 1u);
    EXPECT_EQ(last_error_, "Зритель уже отключился");

    // Another user's command is dropped unseen, and so is a link.
    command(R"({"Enable":false})", 65534);
    EXPECT_TRUE(take(1000).empty());
    EXPECT_FALSE(fs::exists(owner / kActionFileName));
    fs::create_symlink(dir_.path() / "elsewhere.json", owner / kActionFileName);
    std::ofstream(dir_.path() / "elsewhere.json") << R"({"Enable":false})";
    EXPECT_TRUE(take(1000).empty());
    EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere.json"));

    command(std::string(4097, ' '), 1000);
    EXPECT_TRUE(take(1000).empty());
    EXPECT_EQ(last_error_, "Слишком большая команда управления зрителем");
    EXPECT_FALSE(fs::exists(owner / kActionFileName));

    command(R"({"Kick":1})", 1000);
    EXPECT_TRUE(take(1000).empty());
    EXPECT_EQ(last_error_, "invalid type: integer `1`, expected a string");

    // A command in the folder of another owner is not this owner's, nor is one in the data
    // folder itself, where only root writes.
    command(R"({"Kick":"s2"})", 1000);
    EXPECT_TRUE(take(1001).empty());
    EXPECT_TRUE(fs::exists(owner / kActionFileName));
    fs::remove(owner / kActionFileName);
    write(kActionFileName, R"({"Kick":"s3"})", 1000);
    EXPECT_TRUE(take(1000).empty());
}

// The owner's folder: made once for the first user of a session, kept by its owner, handed
// over only by the elevated install, and never reached through a link or when it is open to
// others.
TEST_F(OwnerFilesTest, OwnerFolderBelongsToItsOwnerAlone) {
    const fs::path owner = owner_folder_path();
    ASSERT_TRUE(ensure_owner_folder(1000));
    struct stat info {};
    ASSERT_EQ(::lstat(owner.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1000u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_TRUE(ensure_owner_folder(1001));  // a later user changes nothing
    ASSERT_EQ(::lstat(owner.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1000u);
    EXPECT_EQ(open_owner_folder()->owner, 1000u);

    ASSERT_EQ(::chmod(owner.c_str(), 0770), 0);
    EXPECT_EQ(open_owner_folder().error().full(), "в папку owner могут писать другие пользователи");
    ASSERT_TRUE(give_owner_folder(1001));
    ASSERT_EQ(::lstat(owner.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1001u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A link in its place leads nowhere, for the service and for the install alike.
    fs::remove(owner);
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_symlink(dir_.path() / "elsewhere", owner);
    EXPECT_FALSE(open_owner_folder());
    EXPECT_TRUE(ensure_owner_folder(1000));  // there already: left alone
    EXPECT_FALSE(give_owner_folder(1000));
    ASSERT_EQ(::lstat((dir_.path() / "elsewhere").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_TRUE(fs::is_symlink(owner));
}

TEST_F(OwnerFilesTest, StatusFreshnessAndTheWindowsSideOfACommand) {
    Status status = sample_status();
    const uint64_t now = 1700000010000;
    for (const auto& [written, fresh] : std::vector<std::pair<uint64_t, bool>>{
             {now - 3499, true}, {now - 3500, false}, {now + 60000, true}}) {
        status.updated_ms = written;
        write("system-host-status.json", status_json(status));
        EXPECT_EQ(read_fresh_system_host_status(now).has_value(), fresh) << written;
    }
    write("system-host-status.json", std::string(16385, ' '));
    EXPECT_FALSE(read_system_host_status());
    // A report that is neither root's nor the settings' owner's is no report.
    status.updated_ms = now;
    write("system-host-status.json", status_json(status), 65534);
    EXPECT_FALSE(read_system_host_status());

    // The window's command needs its own settings and a fresh report with supervision.
    const Action kick{Action::Kick{"s1"}};
    EXPECT_EQ(request_viewer_action(kick, now).error().full(),
              "Системный хост другой учётной записи");
    std::array<uint8_t, 32> seed{};
    Settings settings;
    settings.owner = "0";
    settings.server = "id.example.test";
    settings.key = hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
    settings.password = "1";
    settings.permanent = "12345678";
    settings.port = 26660;
    settings.fps = 30;
    ASSERT_TRUE(give_owner_folder(0));
    ASSERT_TRUE(write_system_host_settings(settings));
    EXPECT_EQ(request_viewer_action(kick, now + 3500).error().full(),
              "Обновите системную службу Quorvane");
    write("system-host-status.json", status_json(status));
    ASSERT_TRUE(request_viewer_action(kick, now));
    EXPECT_EQ(request_viewer_action(kick, now).error().full(),
              "Служба ещё выполняет предыдущее действие");
    EXPECT_EQ(take(0), std::vector<std::string>{R"({"Kick":"s1"})"});
    EXPECT_TRUE(request_viewer_action(kick, now));
}

}  // namespace
}  // namespace quorvane::unattended
