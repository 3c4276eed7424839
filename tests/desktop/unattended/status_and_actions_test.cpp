/*
 * Checks the files through which the system host and its owner's window talk: the status report,
 * the viewer command and the owner's folder with its grant. The first two tests work on JSON text
 * alone; the others use real files under a temporary machine root and need root to give them to
 * other users. A command is written into the owner's folder, then an intake round checks who wrote
 * it, parses it, hands it to a callback and keeps any failure as the last error. The folder has to
 * be given first, because without a matching grant it opens for nobody. A window's request also
 * needs settings of its own user and a fresh report.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// In this namespace the plain name Status is the host's report; the success-or-error type has to
// be written quorvane::Status, as the fixture below does.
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
    // Out of order here, while the expected JSON lists "aa" before "bb", so the test also covers
    // the order of the output.
    snapshot.policy.blocked = {"bb", "aa"};
    snapshot.viewers.push_back({"s1", std::nullopt, "Аня", {true, false, true}});
    status.supervision = snapshot;
    return status;
}

TEST(SystemHostStatusFile, ExactCompactJsonAndItsStrictReader) {
    // The whole text is compared, so field order and spacing count, and unset values must appear
    // as null instead of being left out.
    EXPECT_EQ(status_json(sample_status()),
              R"({"version":"0.2.44","id":123456789,"online":true,"via_tcp":false,)"
              R"("session":"Аня, Боря","viewers":2,"error":null,"updated_ms":1700000000000,)"
              R"("supervision":{"policy":{"enabled":false,"blocked":["aa","bb"]},"viewers":[)"
              R"({"session":"s1","device":null,"name":"Аня","permissions":{"control":true,)"
              R"("audio":false,"microphone":true}}]},"supervision_error":null})");
    EXPECT_EQ(*read_status_json(status_json(sample_status())), sample_status());

    // The reader takes fields in any order, ignores unknown ones such as `extra`, and gives absent
    // optional ones a default: viewers becomes 0 and supervision stays empty. A missing `online`
    // is an error, as the next check shows.
    auto minimal = read_status_json(R"({"updated_ms":5,"via_tcp":true,"online":true,)"
                                    R"("version":"1.0.0","extra":1})");
    ASSERT_TRUE(minimal) << minimal.error().full();
    EXPECT_EQ(minimal->viewers, 0u);
    EXPECT_FALSE(minimal->supervision);
    EXPECT_EQ(read_status_json(R"({"version":"1","via_tcp":true,"updated_ms":5})").error().full(),
              "missing field `online`");
    // An array is read by position, so all ten fields must be there. In the accepted one below,
    // the fourth value, false, is via_tcp and the eighth, 5, is updated_ms.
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
    // Each action is written, read and written again; comparing the texts checks the round trip
    // without comparing Action values.
    for (const auto& [action, text] : cases) {
        EXPECT_EQ(action_json(action), text);
        auto read = read_action_json(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(action_json(*read), text);
    }
    // The fields of a variant may come by position as well: first the session, then the
    // permissions.
    auto array_form = read_action_json(
        R"({"Permissions":["s1",{"control":true,"audio":true,"microphone":true}]})");
    ASSERT_TRUE(array_form) << array_form.error().full();
    EXPECT_EQ(std::get<Action::Permissions>(array_form->command).session, "s1");
    EXPECT_EQ(read_action_json(R"({"Reboot":true})").error().full(),
              "unknown variant `Reboot`, expected one of `Enable`, `Permissions`, `Kick`, "
              "`Block`, `Unblock`");
    // A command names exactly one variant, so a second key is refused even when it repeats the
    // first.
    EXPECT_FALSE(read_action_json(R"({"Kick":"a","Kick":"b"})"));
}

// Gives each test a machine data folder of its own, owned by root, and helpers that leave files
// there as if other users had written them.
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
        // The test writes as root and changes the file's owner afterwards, so `writer` is simply
        // the uid that the intake will find on the file.
        write_in(unattended::owner_folder_path(), kActionFileName, text, writer);
    }
    void write_in(const fs::path& folder, const std::string& name, const std::string& text,
                  uid_t owner) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the owner changes.
        std::ofstream(folder / name) << text;
        // A failed assertion in a helper leaves only the helper; the test itself goes on.
        ASSERT_EQ(::chown((folder / name).c_str(), owner, owner), 0);
    }
    // One intake round; the commands it applied.
    std::vector<std::string> take(uid_t owner, quorvane::Status result = {}) {
        std::vector<std::string> applied;
        take_viewer_action(
            owner,
            [&](const Action& action) {
                // Recorded before `result` is returned, so a command whose execution fails is
                // listed too. The list shows what reached the callback, not what succeeded.
                applied.push_back(action_json(action));
                return result;
            },
            last_error_);
        return applied;
    }

    test::TempDir dir_;
    // Must come after dir_ and before data_: the path of the data folder is worked out while this
    // variable points at the temporary root.
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
    fs::path data_ = os::machine_data_folder();
    // A marker value: still "old" after a round means the round left it alone, empty means a
    // success cleared it.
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
    // The file is removed once taken, so the same command can't be applied again in the next
    // round.
    EXPECT_FALSE(fs::exists(owner / kActionFileName));

    command(R"({"Kick":"gone"})", 1000);
    // The callback ran once, hence the size of 1, and the error it returned becomes the last
    // error.
    EXPECT_EQ(take(1000, quorvane::Status(fail("Зритель уже отключился"))).size(), 1u);
    EXPECT_EQ(last_error_, "Зритель уже отключился");

    // Another user's command is dropped unseen, root's too (in the owner's folder it is one
    // the owner linked there), and so is a link.
    for (const uid_t writer : {uid_t{65534}, uid_t{0}}) {
        command(R"({"Enable":false})", writer);
        EXPECT_TRUE(take(1000).empty()) << writer;
        EXPECT_FALSE(fs::exists(owner / kActionFileName)) << writer;
    }
    // The link is made before its target exists; the target then gets a valid command, so only the
    // link itself can be the reason for refusing it.
    fs::create_symlink(dir_.path() / "elsewhere.json", owner / kActionFileName);
    std::ofstream(dir_.path() / "elsewhere.json") << R"({"Enable":false})";
    EXPECT_TRUE(take(1000).empty());
    EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere.json"));

    // One byte more than 4096. The error speaks of size and not of bad JSON, and the file is
    // removed all the same.
    command(std::string(4097, ' '), 1000);
    EXPECT_TRUE(take(1000).empty());
    EXPECT_EQ(last_error_, "Слишком большая команда управления зрителем");
    EXPECT_FALSE(fs::exists(owner / kActionFileName));

    // Valid JSON with a number where a session string belongs: the parse error becomes the last
    // error and the callback isn't called.
    command(R"({"Kick":1})", 1000);
    EXPECT_TRUE(take(1000).empty());
    EXPECT_EQ(last_error_, "invalid type: integer `1`, expected a string");

    // A command in the folder of another owner is not this owner's, nor is one in the data
    // folder itself, where only root writes.
    command(R"({"Kick":"s2"})", 1000);
    EXPECT_TRUE(take(1001).empty());
    // The file stays, because a round for 1001 must not touch a folder that belongs to 1000. It is
    // removed by hand so that the next check depends only on the file in the data folder.
    EXPECT_TRUE(fs::exists(owner / kActionFileName));
    fs::remove(owner / kActionFileName);
    write(kActionFileName, R"({"Kick":"s3"})", 1000);
    EXPECT_TRUE(take(1000).empty());
}

// The owner's folder: made only by the elevated install, always fresh, for the owner its grant
// names; never reached through a link or when it is open to others.
TEST_F(OwnerFilesTest, OwnerFolderIsOnlyWhatTheInstallGave) {
    const fs::path owner = owner_folder_path();
    const auto stat_of = [](const fs::path& path) {
        // lstat describes a link itself and not what it points to, which matters once a link
        // stands in the folder's place.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    };
    EXPECT_FALSE(open_owner_folder());
    ASSERT_TRUE(give_owner_folder(1000));
    EXPECT_EQ(stat_of(owner).st_uid, 1000u);
    EXPECT_EQ(stat_of(owner).st_mode & 07777, 0700u);
    EXPECT_EQ(open_owner_folder()->owner, 1000u);
    const auto grant = data_ / kOwnerGrantFileName;
    EXPECT_EQ(stat_of(grant).st_uid, 0u);
    // Everyone may read whom the grant names, but only root can change it. The mask drops the file
    // type and keeps the permission and special bits.
    EXPECT_EQ(stat_of(grant).st_mode & 07777, 0644u);

    // Write access for the group is enough to refuse the folder, even with the right owner and
    // grant. The mode is put back so that the next refusals have a single cause.
    ASSERT_EQ(::chmod(owner.c_str(), 0770), 0);
    EXPECT_EQ(open_owner_folder().error().full(), "в папку owner могут писать другие пользователи");
    ASSERT_EQ(::chmod(owner.c_str(), 0700), 0);

    // A folder the grant does not name (as an earlier release made one for whoever used the
    // seat first), or no grant at all, serves nobody.
    ASSERT_EQ(::chown(owner.c_str(), 1001, 1001), 0);
    EXPECT_EQ(open_owner_folder().error().full(), "папку владельца не выдавал администратор");
    ASSERT_EQ(::chown(owner.c_str(), 1000, 1000), 0);
    fs::remove(grant);
    EXPECT_EQ(open_owner_folder().error().full(), "папку владельца не выдавал администратор");

    // A hand-over gives a fresh folder; what was in the former one is gone.
    std::ofstream(owner / "left.txt") << "x";
    const ino_t former = stat_of(owner).st_ino;
    ASSERT_TRUE(give_owner_folder(1001));
    // A different inode shows that the folder was replaced, not emptied and given to the new
    // owner.
    EXPECT_NE(stat_of(owner).st_ino, former);
    EXPECT_EQ(stat_of(owner).st_uid, 1001u);
    EXPECT_FALSE(fs::exists(owner / "left.txt"));
    EXPECT_EQ(open_owner_folder()->owner, 1001u);

    // An install that fails before the folder is in place leaves the former one and its grant.
    const ino_t kept = stat_of(owner).st_ino;
    // The callback runs before the new folder takes its place, so its failure is passed on
    // unchanged and the folder of 1001 stays in use.
    EXPECT_EQ(give_owner_folder(
                  1002, [](const NewOwnerFolder&) -> quorvane::Status { return fail("не вышло"); })
                  .error()
                  .full(),
              "не вышло");
    EXPECT_EQ(stat_of(owner).st_ino, kept);
    EXPECT_EQ(open_owner_folder()->owner, 1001u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Just the folder and its grant remain, so the failed install left no half-made folder behind.
    EXPECT_EQ(names, (std::vector<std::string>{kOwnerFolderName, kOwnerGrantFileName}));

    // A link in its place leads nowhere; the next install puts a folder there and leaves what
    // the link named alone.
    fs::remove_all(owner);
    fs::create_directories(dir_.path() / "elsewhere");
    std::ofstream(dir_.path() / "elsewhere" / "keep.txt") << "x";
    fs::create_symlink(dir_.path() / "elsewhere", owner);
    EXPECT_FALSE(open_owner_folder());
    ASSERT_TRUE(give_owner_folder(1000));
    EXPECT_FALSE(fs::is_symlink(owner));
    EXPECT_EQ(open_owner_folder()->owner, 1000u);
    // Still root's: the change of owner was not carried through the link to the folder it named.
    EXPECT_EQ(stat_of(dir_.path() / "elsewhere").st_uid, 0u);
    EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "keep.txt"));
}

TEST_F(OwnerFilesTest, StatusFreshnessAndTheWindowsSideOfACommand) {
    Status status = sample_status();
    const uint64_t now = 1700000010000;
    // A report is fresh for less than 3500 ms: an age of 3499 passes and 3500 doesn't. One dated
    // 60 seconds ahead counts as fresh, so the unsigned difference must not be allowed to wrap
    // round to a huge age.
    for (const auto& [written, fresh] : std::vector<std::pair<uint64_t, bool>>{
             {now - 3499, true}, {now - 3500, false}, {now + 60000, true}}) {
        status.updated_ms = written;
        write("system-host-status.json", status_json(status));
        EXPECT_EQ(read_fresh_system_host_status(now).has_value(), fresh) << written;
    }
    // One byte more than 16384, which is refused whatever it holds.
    write("system-host-status.json", std::string(16385, ' '));
    EXPECT_FALSE(read_system_host_status());
    // A report that is neither root's nor the settings' owner's is no report.
    status.updated_ms = now;
    write("system-host-status.json", status_json(status), 65534);
    EXPECT_FALSE(read_system_host_status());

    // The window's command needs its own settings and a fresh report with supervision.
    const Action kick{Action::Kick{"s1"}};
    // No settings have been written yet, and a request without them gets the same answer as one to
    // another account's host.
    EXPECT_EQ(request_viewer_action(kick, now).error().full(),
              "Системный хост другой учётной записи");
    std::array<uint8_t, 32> seed{};
    Settings settings;
    // The test runs as root, so uid 0 has to be the owner for the request to count as the owner's
    // own.
    settings.owner = "0";
    settings.server = "id.example.test";
    settings.key = hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
    settings.password = "1";
    settings.permanent = "12345678";
    settings.port = 26660;
    settings.fps = 30;
    // The settings are stored in the owner's folder, so it has to be given before they are
    // written.
    ASSERT_TRUE(give_owner_folder(0));
    ASSERT_TRUE(write_system_host_settings(settings));
    // The report on file is still the one from uid 65534, and at this time it would be 3500 ms old
    // as well, so there is no usable report.
    EXPECT_EQ(request_viewer_action(kick, now + 3500).error().full(),
              "Обновите системную службу Quorvane");
    write("system-host-status.json", status_json(status));
    ASSERT_TRUE(request_viewer_action(kick, now));
    // The first command's file is still waiting and must not be overwritten. The round below
    // removes it, after which a request is accepted again.
    EXPECT_EQ(request_viewer_action(kick, now).error().full(),
              "Служба ещё выполняет предыдущее действие");
    EXPECT_EQ(take(0), std::vector<std::string>{R"({"Kick":"s1"})"});
    EXPECT_TRUE(request_viewer_action(kick, now));
}

}  // namespace
}  // namespace quorvane::unattended
