/*
 * Exercises the registry that admits viewers, holds the owner's policy and disconnects viewers on
 * request. Tests register viewers over a fake connection, apply owner actions, and then look at
 * three places: the snapshot, the closes the connection recorded and the channel that tells a
 * session of its permissions or its end. With a policy file, a change must be saved before it
 * takes effect in memory or on viewers. Loading the file again stands for a restart, and files
 * that cannot be used are moved aside. The registry shared by the whole process is tested last.
 */
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "net/policy_file.h"
#include "net/process_supervision.h"
#include "net/supervision.h"
#include "support/temp_dir.h"

namespace quorvane::net {
namespace {

namespace fs = std::filesystem;
using quorvane::Result;

// The device identifiers differ in every character, and A sorts before B.
const std::string kDeviceA(64, 'a');
const std::string kDeviceB(64, 'b');

// Records the closes it is asked for and closes nothing, so a test can check their code, their
// reason and their number.
struct FakeConnection final : ViewerConnection {
    void close(uint64_t code, std::string_view reason) override {
        // The reason arrives as a view and is copied, as the text behind it need not outlive the
        // call.
        closes.emplace_back(code, std::string(reason));
        if (session != nullptr) {
            // A receiver whose borrow is empty has been told that its session is over, so false
            // means that the close came first.
            session_told_before_close.push_back(!session->borrow().has_value());
        }
    }
    std::vector<std::pair<uint64_t, std::string>> closes;
    // When set, every close notes whether this session had already been told of its end.
    const PermissionsReceiver* session = nullptr;
    std::vector<bool> session_told_before_close;
};

// Opened as binary so that the comparison sees the exact bytes, with no line ending changed.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Opening for output replaces earlier contents. The temporary stream closes at the end of the
// statement, so the text is in the file when the function returns.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

// A registry with a policy file in a private folder, and a way to connect viewers to it.
class SupervisionTest : public ::testing::Test {
  protected:
    // A viewer stays registered as long as its registration lives. Tests must therefore keep this
    // value for the time the viewer should be present.
    struct Connected {
        RegisteredViewer registered;
        std::shared_ptr<FakeConnection> connection;
    };

    fs::path policy_path() const { return temp_.path() / "viewer-policy.json"; }

    // Reads the file anew on every call, so a second call shows what a restarted program would
    // find.
    std::shared_ptr<Supervision> load() { return load_supervision(policy_path()).value(); }

    // Without a device the viewer has no identity, which matters as soon as anything is blocked.
    // The connection is returned as well, so that the test can see how it was closed.
    Connected connect(const std::shared_ptr<Supervision>& supervision,
                      std::optional<std::string> device, std::string_view name = "pc") {
        auto connection = std::make_shared<FakeConnection>();
        auto registered = register_viewer(supervision, std::move(device), name, connection);
        EXPECT_TRUE(registered) << registered.error().full();
        return {std::move(registered).value(), connection};
    }

    quorvane::test::TempDir temp_;
};

TEST_F(SupervisionTest, MissingPolicyFileGivesDefaultAndWritesNothing) {
    auto supervision = load();
    EXPECT_EQ(supervision_snapshot(*supervision), Snapshot{});
    // Committing nothing new writes nothing either.
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Enable{false}}));
    // Unblocking a device that is not blocked succeeds and changes nothing.
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Unblock{kDeviceA}}));
    ASSERT_TRUE(set_policy(*supervision, Policy{}));
    // The folder is still empty, so neither loading nor the three commits above created a file.
    EXPECT_TRUE(folder_entries(temp_.path()).empty());

    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Enable{true}}));
    EXPECT_EQ(read_text(policy_path()), R"({"enabled":true,"blocked":[]})");
    struct stat info {};
    ASSERT_EQ(::stat(policy_path().c_str(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file is alone in the folder, so saving left no temporary file beside it.
    EXPECT_EQ(folder_entries(temp_.path()), std::vector<std::string>{"viewer-policy.json"});
    EXPECT_TRUE(load_supervision(policy_path()).value()->policy_path());
    EXPECT_TRUE(supervision_snapshot(*load()).policy.enabled);
}

// The copies of unusable policy files kept beside it.
std::vector<fs::path> kept_aside(const fs::path& folder) {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Only the start of the name is fixed; what follows it is left open, as each copy gets a
        // name of its own.
        if (entry.path().filename().string().starts_with("viewer-policy.json.damaged-")) {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

TEST_F(SupervisionTest, DamagedOrUnreadablePolicyFileIsKeptAside) {
    // Well-formed JSON that lacks a required field, so the damage is found while reading the
    // policy and not while parsing the text.
    write_text(policy_path(), R"({"enabled":true})");
    const auto damaged = load_supervision(policy_path());
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().full(), "Список блокировок Quorvane повреждён: " +
                                          policy_path().string() + ": missing field `blocked`");
    // Kept for the owner under a name of its own; the next start finds no file.
    ASSERT_EQ(kept_aside(temp_.path()).size(), 1u);
    EXPECT_EQ(read_text(kept_aside(temp_.path())[0]), R"({"enabled":true})");
    EXPECT_FALSE(fs::exists(policy_path()));
    EXPECT_EQ(supervision_snapshot(*load()), Snapshot{});
    // Cleared so that the later checks for exactly one copy count only their own.
    for (const auto& copy : kept_aside(temp_.path())) {
        fs::remove(copy);
    }

    // A byte order mark followed by an array that breaks off. Only the outermost message is
    // compared, as the parser's own words do not matter here.
    write_text(policy_path(), "\xef\xbb\xbf[tru");
    EXPECT_EQ(load_supervision(policy_path()).error().message(),
              "Список блокировок Quorvane повреждён");
    EXPECT_FALSE(fs::exists(policy_path()));
    ASSERT_EQ(kept_aside(temp_.path()).size(), 1u);
    fs::remove(kept_aside(temp_.path())[0]);

    // What cannot be read as a small regular file is refused at once and without reading it,
    // the file and what lies in its place named: a folder, a FIFO nobody writes to, a link
    // (even to a good file), a file over the limit.
    write_text(temp_.path() / "good.json", R"({"enabled":false,"blocked":[]})");
    // One thing that can lie in the policy file's place, with the reason the error should give.
    // The maker returns nothing, which ASSERT_EQ inside it requires.
    struct Unreadable {
        std::string name;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Unreadable> unreadable_cases = {
        {"folder", [&] { fs::create_directory(policy_path()); }, "на его месте папка"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(policy_path().c_str(), 0600), 0); },
         "на его месте канал (FIFO)"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", policy_path()); },
         "на его месте символическая ссылка"},
        {"link to a good file",
         [&] { fs::create_symlink(temp_.path() / "good.json", policy_path()); },
         "на его месте символическая ссылка"},
        {"100 MB",
         [&] {
             write_text(policy_path(), R"({"enabled":false,"blocked":[]})");
             // Growing the file adds zeros without writing them one by one, so the test stays
             // quick: 100 << 20 is 104857600 bytes, far over the limit of 1024 KiB.
             fs::resize_file(policy_path(), 100u << 20);
         },
         "файл больше 1024 КиБ (104857600 байт)"},
    };
    for (const auto& [name, make, reason] : unreadable_cases) {
        SCOPED_TRACE(name);
        make();
        const auto unreadable = load_supervision(policy_path());
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error().full(), "Список блокировок Quorvane повреждён: " +
                                                 policy_path().string() + ": " + reason);
        // Asks about the entry itself. A plain exists would follow the link and report on its
        // target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(policy_path())));
        EXPECT_EQ(kept_aside(temp_.path()).size(), 1u);
        // The copy may be a folder, hence remove_all; for a link it removes the link and leaves
        // the target.
        for (const auto& copy : kept_aside(temp_.path())) {
            fs::remove_all(copy);
        }
        // The next start finds no file and the default policy.
        EXPECT_EQ(supervision_snapshot(*load()), Snapshot{});
    }
    // The file the link pointed to is neither moved nor changed.
    EXPECT_EQ(read_text(temp_.path() / "good.json"), R"({"enabled":false,"blocked":[]})");
}

TEST_F(SupervisionTest, PolicyFileWithArrayFormAndDuplicatesReadsAndWritesBackSorted) {
    // The older of two equal entries and their order do not matter; the set merges and sorts them,
    // and the next save writes the object form.
    write_text(policy_path(), R"([false,["b","a","a"]])");
    auto supervision = load();
    EXPECT_EQ(supervision_snapshot(*supervision).policy, (Policy{.blocked = {"a", "b"}}));
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Enable{true}}));
    EXPECT_EQ(read_text(policy_path()), R"({"enabled":true,"blocked":["a","b"]})");
}

TEST_F(SupervisionTest, FailedSaveKeepsFileMemoryAndViewers) {
    write_text(policy_path(), R"({"enabled":false,"blocked":[]})");
    auto supervision = load();
    auto viewer = connect(supervision, kDeviceA);
    // A folder in the target's place makes the rename fail.
    fs::remove(policy_path());
    // The entry inside makes the folder non-empty as well, so no replacement by a file can
    // succeed. The registry has already loaded its policy and does not need the file for that.
    fs::create_directories(policy_path() / "inside");

    const auto enabled = apply_viewer_action(*supervision, Action{Action::Enable{true}});
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message(), "Не удалось сохранить настройки зрителей");
    // Blocking would normally disconnect the viewer. As the save comes first and fails, the viewer
    // stays connected and the blocked list stays empty.
    const auto blocked =
        apply_viewer_action(*supervision, Action{Action::Block{viewer.registered.session}});
    ASSERT_FALSE(blocked);
    // Neither the enabling nor the blocking is visible in memory, so memory and the last saved
    // policy still agree.
    EXPECT_EQ(supervision_snapshot(*supervision).policy, Policy{});
    EXPECT_EQ(supervision_snapshot(*supervision).viewers.size(), 1u);
    EXPECT_TRUE(viewer.connection->closes.empty());
    // No temporary file is left behind.
    EXPECT_EQ(folder_entries(temp_.path()), std::vector<std::string>{"viewer-policy.json"});
}

TEST_F(SupervisionTest, SavePolicyInAMissingFolderFailsCleanly) {
    const fs::path target = temp_.path() / "missing" / "viewer-policy.json";
    const auto saved = save_policy(target, Policy{.enabled = true});
    ASSERT_FALSE(saved);
    // Code 2 is the system's error for a missing file or folder. Saving does not create the parent
    // folder, as the next check confirms.
    EXPECT_NE(saved.error().full().find("нет такого файла или папки (код 2)"), std::string::npos);
    EXPECT_TRUE(folder_entries(temp_.path()).empty());
}

TEST_F(SupervisionTest, RegistrationGrantsEverythingAndCleansTheName) {
    // A registry without a file path, which keeps its policy in memory only.
    auto supervision = std::make_shared<Supervision>();
    const std::string long_name(150, 'n');
    // The name as the viewer sent it, or none, and what the registry should keep of it.
    struct Case {
        std::optional<std::string_view> sent;
        std::string kept;
    };
    // Only a name that was not sent gets the substitute text; one made of control characters alone
    // becomes empty and stays so. 150 letters are cut to 100, and the tab and the byte 0x7f vanish
    // from the middle of a name.
    const Case cases[] = {
        {std::nullopt, "Имя не передано"},
        {long_name, std::string(100, 'n')},
        {"\n\r\t\x1b", ""},
        {"Мой\tПК\x7f", "МойПК"},
    };
    std::vector<RegisteredViewer> registered;
    for (const auto& c : cases) {
        // Kept in the vector so that all four stay registered until the clear below. The null
        // connection is accepted at registration.
        registered.push_back(register_viewer(supervision, std::nullopt, c.sent, nullptr).value());
        const std::string& key = registered.back().session;
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
        // A new viewer's channel already holds the full permissions, so a session can read them
        // without waiting for a change.
        EXPECT_EQ(registered.back().updates.borrow(), PermissionsUpdate(Permissions{}));
        const auto snapshot = supervision_snapshot(*supervision);
        const auto viewer = std::find_if(snapshot.viewers.begin(), snapshot.viewers.end(),
                                         [&](const Viewer& v) { return v.session == key; });
        ASSERT_NE(viewer, snapshot.viewers.end());
        EXPECT_EQ(viewer->name, c.kept);
        EXPECT_EQ(viewer->permissions, Permissions{});
    }
    const auto snapshot = supervision_snapshot(*supervision);
    ASSERT_EQ(snapshot.viewers.size(), 4u);
    // The order follows the session key and not the order of registration.
    EXPECT_TRUE(
        std::is_sorted(snapshot.viewers.begin(), snapshot.viewers.end(),
                       [](const Viewer& a, const Viewer& b) { return a.session < b.session; }));
    // Destroying the registrations is enough to take the viewers off the list.
    registered.clear();
    EXPECT_TRUE(supervision_snapshot(*supervision).viewers.empty());
}

TEST_F(SupervisionTest, BlockedDevicesAndUnverifiedViewersAreRefused) {
    // While nothing is blocked, the lack of an identity keeps nobody out.
    auto supervision = std::make_shared<Supervision>();
    // Nothing blocked: a viewer without identity is admitted.
    auto unverified = connect(supervision, std::nullopt);
    auto a = connect(supervision, kDeviceA);
    auto b = connect(supervision, kDeviceB);

    // Blocking A disconnects A and every viewer without an identity; B stays.
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Block{a.registered.session}}));
    const std::string reason = "Устройство заблокировано или не подтвердило идентификатор";
    // Both the blocked device and the viewer without identity get one close with the same code and
    // reason, and both channels report the end.
    for (auto* gone : {&unverified, &a}) {
        ASSERT_EQ(gone->connection->closes.size(), 1u);
        EXPECT_EQ(gone->connection->closes[0], std::make_pair(kOwnerCloseCode, reason));
        EXPECT_EQ(gone->registered.updates.borrow(), std::nullopt);
    }
    EXPECT_TRUE(b.connection->closes.empty());
    const auto snapshot = supervision_snapshot(*supervision);
    EXPECT_EQ(snapshot.policy.blocked, std::set<std::string>{kDeviceA});
    ASSERT_EQ(snapshot.viewers.size(), 1u);
    EXPECT_EQ(snapshot.viewers[0].device, kDeviceB);

    const auto blocked = register_viewer(supervision, kDeviceA, "pc", nullptr);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().full(), "Устройство заблокировано владельцем");
    // As long as any device is blocked, a viewer who does not say which device it is cannot be
    // admitted, since it might be the blocked one.
    const auto without_identity = register_viewer(supervision, std::nullopt, "pc", nullptr);
    ASSERT_FALSE(without_identity);
    EXPECT_EQ(without_identity.error().full(),
              "На хосте есть заблокированные устройства. Обновите клиент для проверки его "
              "идентификатора.");

    // A viewer without identity cannot be blocked; unblocking lets A in again.
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Unblock{kDeviceA}}));
    // With the list empty again, a viewer without identity is admitted as before.
    auto unverified_again = connect(supervision, std::nullopt);
    // Blocking names a session but acts on its device, so without a device there is nothing to put
    // on the list.
    EXPECT_EQ(apply_viewer_action(*supervision,
                                  Action{Action::Block{unverified_again.registered.session}})
                  .error()
                  .full(),
              "Зритель должен обновить Quorvane для блокировки устройства");
    EXPECT_TRUE(register_viewer(supervision, kDeviceA, "pc", nullptr));
}

TEST_F(SupervisionTest, PermissionChangesReachTheSession) {
    auto supervision = std::make_shared<Supervision>();
    auto viewer = connect(supervision, kDeviceA);
    auto other = connect(supervision, kDeviceB);
    auto& updates = viewer.registered.updates;
    // The permissions present at registration count as seen, so a session is not woken for them.
    EXPECT_FALSE(updates.has_changed());

    const Permissions view_only{.control = false, .audio = true, .microphone = false};
    ASSERT_TRUE(apply_viewer_action(
        *supervision, Action{Action::Permissions{viewer.registered.session, view_only}}));
    EXPECT_TRUE(updates.has_changed());
    // Reading with the update marks the value as seen, which lets the check after the release
    // notice a further change.
    EXPECT_EQ(updates.borrow_and_update(), PermissionsUpdate(view_only));
    // The other viewer's channel stays silent: a change goes only to the session it names.
    EXPECT_FALSE(other.registered.updates.has_changed());
    const auto snapshot = supervision_snapshot(*supervision);
    for (const auto& v : snapshot.viewers) {
        EXPECT_EQ(v.permissions,
                  v.session == viewer.registered.session ? view_only : Permissions{});
    }
    // Permission changes leave the policy and its file alone.
    EXPECT_EQ(snapshot.policy, Policy{});

    EXPECT_EQ(apply_viewer_action(*supervision, Action{Action::Permissions{"0123", Permissions{}}})
                  .error()
                  .full(),
              "Зритель уже отключился");

    // The session's end tells the channel it is disconnected.
    viewer.registered.registration.release();
    EXPECT_TRUE(updates.has_changed());
    EXPECT_EQ(updates.borrow_and_update(), std::nullopt);
    // A session that ends by itself has no need of the owner's close, so the connection is left
    // alone.
    EXPECT_TRUE(viewer.connection->closes.empty());
}

// What a session's loop does with its channel: follow the permissions until it is told that
// the viewer was disconnected.
asio::awaitable<Result<std::vector<Permissions>>> follow_permissions(PermissionsReceiver updates) {
    std::vector<Permissions> seen;
    for (;;) {
        // Waits for a value newer than the last one seen. An error here is passed on as a failure,
        // which keeps it apart from the regular end.
        const auto changed = co_await updates.changed();
        if (!changed) {
            co_return quorvane::fail(changed.error());
        }
        // The value must be marked as seen, or the next wait would return at once with the same
        // one.
        const PermissionsUpdate update = updates.borrow_and_update();
        // An empty update is the sign that the viewer was disconnected.
        if (!update) {
            co_return seen;
        }
        seen.push_back(*update);
    }
}

TEST_F(SupervisionTest, AWaitingSessionIsWokenByChangesAndByTheKick) {
    // The session runs on worker threads while this thread changes the permissions, so a wait that
    // is never woken would show as a join that does not return.
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 2);
    auto supervision = std::make_shared<Supervision>();
    auto viewer = connect(supervision, kDeviceA);
    // Only the receiver moves into the session; the registration stays in viewer and keeps the
    // viewer on the list until the kick.
    auto session = runtime.spawn(follow_permissions(std::move(viewer.registered.updates)));
    const Permissions muted{.control = true, .audio = false, .microphone = false};
    ASSERT_TRUE(apply_viewer_action(*supervision,
                                    Action{Action::Permissions{viewer.registered.session, muted}}));
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Kick{viewer.registered.session}}));
    const auto seen = session.blocking_join();
    ASSERT_TRUE(seen) << seen.error().full();
    // The latest value wins: the session may or may not have seen the change before the kick.
    EXPECT_LE(seen->size(), 1u);
    for (const auto& permissions : *seen) {
        EXPECT_EQ(permissions, muted);
    }
}

TEST_F(SupervisionTest, KickClosesTheConnectionOnce) {
    auto supervision = std::make_shared<Supervision>();
    auto viewer = connect(supervision, kDeviceA);
    const std::string session = viewer.registered.session;
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Kick{session}}));
    // Exactly one close, carrying the owner's code and reason.
    ASSERT_EQ(viewer.connection->closes.size(), 1u);
    EXPECT_EQ(viewer.connection->closes[0],
              std::make_pair(kOwnerCloseCode, std::string("Владелец отключил зрителя")));
    EXPECT_EQ(viewer.registered.updates.borrow_and_update(), std::nullopt);
    EXPECT_TRUE(supervision_snapshot(*supervision).viewers.empty());

    // The session key is no longer known, so a second kick is an error and not a silent success.
    EXPECT_EQ(apply_viewer_action(*supervision, Action{Action::Kick{session}}).error().full(),
              "Зритель уже отключился");
    // The session's later release finds nothing to do.
    viewer.registered.registration.release();
    EXPECT_EQ(viewer.connection->closes.size(), 1u);
}

// A session told of its end closes its connection plainly at once; the owner's close, with the
// reason the viewer shows, has to be on its way before that.
TEST_F(SupervisionTest, TheConnectionIsClosedBeforeTheSessionIsTold) {
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block ? "block" : "kick");
        auto supervision = std::make_shared<Supervision>();
        auto viewer = connect(supervision, kDeviceA);
        // The fake looks at the session's own receiver at the moment of the close. It holds a
        // plain pointer into viewer, which lives until the end of this round.
        viewer.connection->session = &viewer.registered.updates;
        const std::string& session = viewer.registered.session;
        const Action action =
            block ? Action{Action::Block{session}} : Action{Action::Kick{session}};
        ASSERT_TRUE(apply_viewer_action(*supervision, action));
        // One entry, false: there was a single close, and the channel still held permissions at
        // that point. Telling the session first would give true.
        EXPECT_EQ(viewer.connection->session_told_before_close, std::vector<bool>{false});
        EXPECT_EQ(viewer.registered.updates.borrow(), std::nullopt);
    }
}

TEST_F(SupervisionTest, SetPolicyOnlyWithoutViewers) {
    auto supervision = load();
    const Policy wanted{.enabled = true, .blocked = {kDeviceB}};
    {
        auto viewer = connect(supervision, kDeviceA);
        // The first policy equals the current one and is refused all the same, so the check for
        // viewers comes before the one for an unchanged policy.
        for (const Policy& policy : {Policy{}, wanted}) {
            const auto refused = set_policy(*supervision, policy);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().full(), "Сначала завершите локальные сеансы");
        }
    }
    // The viewer left with the end of the block above, and the same policy is now accepted and
    // saved.
    ASSERT_TRUE(set_policy(*supervision, wanted));
    EXPECT_EQ(supervision_snapshot(*supervision).policy, wanted);
    EXPECT_EQ(read_text(policy_path()), R"({"enabled":true,"blocked":[")" + kDeviceB + R"("]})");
}

TEST_F(SupervisionTest, ViewerCountOnlyWhileEnabled) {
    auto supervision = std::make_shared<Supervision>();
    auto a = connect(supervision, kDeviceA);
    auto b = connect(supervision, std::nullopt);
    // Two viewers are connected, but the count stays at zero until supervision is enabled; the
    // snapshot would list them regardless.
    EXPECT_EQ(supervised_viewer_count(*supervision), 0u);
    ASSERT_TRUE(apply_viewer_action(*supervision, Action{Action::Enable{true}}));
    EXPECT_EQ(supervised_viewer_count(*supervision), 2u);
    // Enabling disconnects nobody (nothing is blocked).
    EXPECT_TRUE(b.connection->closes.empty());
}

TEST(ProcessSupervision, ReadBeforeInstallingGivesAnEmptyOneThatStays) {
    // Nothing else in this program touches the process's registry.
    ASSERT_FALSE(process_supervision_installed());
    // Reading puts an empty registry in place if there is none yet, and that one stays for the
    // life of the process.
    auto first = process_supervision();
    EXPECT_TRUE(process_supervision_installed());
    // No file belongs to it, so a policy set here would not outlast the process.
    EXPECT_FALSE(first->policy_path());
    EXPECT_EQ(supervision_snapshot(*first), Snapshot{});
    auto loaded = std::make_shared<Supervision>(std::nullopt, Policy{.enabled = true});
    // Installing comes too late and returns the registry already in place, so the loaded policy
    // has no effect. A program has to install its own before anything reads the shared one.
    EXPECT_EQ(install_process_supervision(loaded), first);
    EXPECT_EQ(process_supervision(), first);
}

}  // namespace
}  // namespace quorvane::net
