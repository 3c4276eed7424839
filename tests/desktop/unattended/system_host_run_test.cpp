// The system host's body against a fake ID server, with the machine folders in a temporary
// folder: the retry while its port is taken, and the watch that ends it when the ID server it
// chose has lost its registration.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/unique_fd.h"
#include "desktop/host/host_state.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/registration_watchdog.h"
#include "desktop/unattended/run_system_host.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/unattended/viewer_action.h"
#include "net/device_key.h"
#include "net/rendezvous_connection.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::unattended {
namespace {

using namespace std::chrono_literals;
using quorvane::net::test::client_kind;
using quorvane::net::test::eventually;
using quorvane::net::test::FakeIdServer;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// Every wait in these tests is capped by this, so it is a limit for slow machines; a wait that
// runs into it counts as a failure.
constexpr auto kPatience = 60s;

// A UDP socket on 0.0.0.0 at a free port, holding it.
UniqueFd take_a_port(uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port in the address is still zero, which makes the kernel pick a free one; getsockname()
    // below reads back which port it was.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The port stays taken for as long as the caller keeps this descriptor. A caller that drops
    // the result gets a number that was free a moment ago.
    return fd;
}

// Probes by binding, since a second plain UDP bind to a held port fails. The probing socket closes
// on return, so a true answer leaves the port unheld.
bool port_is_free(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A status answer about a single host, with no relay round trip time.
RvServerMessage status_of(uint64_t id, bool online) {
    RvServerMessage::Status status;
    status.hosts.push_back({.id = id, .online = online, .relay_rtt_us = std::nullopt});
    return RvServerMessage{status};
}

// The counter goes up by one for an offline answer about the asked ID, here 7, and falls to 0 for
// the other four kinds of result: online, a different ID, an error message and a failed request.
TEST(RegistrationWatchdog, OnlyOfflineAnswersInARowCount) {
    const Result<RvServerMessage> offline = status_of(7, false);
    const Result<RvServerMessage> online = status_of(7, true);
    const Result<RvServerMessage> other = status_of(8, false);
    const Result<RvServerMessage> error = RvServerMessage{RvServerMessage::Error{"нет"}};
    const Result<RvServerMessage> failed = fail("сервер не ответил на проверку карточек");
    EXPECT_EQ(next_offline_count(0, 7, offline), 1);
    EXPECT_EQ(next_offline_count(1, 7, offline), 2);
    // Counting starts from 1 here because from 0 a reset would look the same as an unchanged
    // count.
    for (const auto* resets : {&online, &other, &error, &failed}) {
        EXPECT_EQ(next_offline_count(1, 7, *resets), 0);
    }
}

// Runs the real system host on a runtime of its own, against a fake ID server and a temporary
// machine root. A test saves settings, spawns the host with start(), then follows it through the
// status file or waits for its result with ended().
class SystemHostRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here still leads to TearDown(), with server_ and run_ empty.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the machine sealing key is root's";
        }
        ASSERT_TRUE(os::open_owned_folder(os::machine_data_folder(), 0, 0755));
        // The same user ID as the owner in settings(); the loader refuses settings whose owner is
        // not the folder's.
        ASSERT_TRUE(give_owner_folder(1000));
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca);
        // The anchors and the fake server come from the same CA, so the host can accept the
        // server's certificate. They are held until the fixture goes.
        anchors_ = std::make_unique<quorvane::net::test::IdServerAnchors>(*ca);
        auto server = FakeIdServer::start(runtime_.executor(), *ca);
        ASSERT_TRUE(server) << server.error().full();
        server_ = std::move(*server);
    }
    void TearDown() override {
        // Only a test that leaves its host running gets here with a handle. The wait after abort()
        // matters because the task may still be using the server and the folders, which are
        // destroyed next.
        if (run_) {
            run_.abort();
            EXPECT_TRUE(eventually([&] { return run_.is_finished(); }, kPatience));
        }
    }

    Settings settings(uint16_t port) const {
        std::array<uint8_t, 32> seed{};
        // A fixed seed gives the same device key on each call, so two results of settings() differ
        // only in the port.
        seed.fill(9);
        Settings settings;
        settings.owner = "1000";
        settings.server = fmt::format("{}", server_->udp_address());
        settings.key = hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
        settings.password = "123456";
        settings.permanent = "постоянный";
        settings.port = port;
        settings.fps = 30;
        return settings;
    }
    void save(const Settings& settings) {
        const auto sealed = seal_system_host_settings(settings);
        ASSERT_TRUE(sealed) << sealed.error().full();
        // Written in the owner's name, because the loader checks who owns the file. A failed
        // ASSERT leaves just this function; the calling test goes on.
        ASSERT_TRUE(os::write_file_secure(system_host_settings_path(), *sealed, settings.owner));
    }
    void start(const Settings& settings, WatchdogLimits watchdog = {}) {
        // The file has to exist before the host runs: the host gets its first settings as an
        // argument but picks up later changes from the file.
        save(settings);
        run_ = runtime_.spawn(run_system_host(settings, watchdog));
    }
    // The result once the system host has ended by itself.
    std::optional<quorvane::Status> ended() {
        if (!eventually([&] { return run_.is_finished(); }, kPatience)) {
            // An empty optional means the host was still running when the wait ran out. That is
            // different from a host that ended with an error, so callers check the optional first
            // and the status inside it second.
            return std::nullopt;
        }
        auto result = run_.blocking_join();
        // The result has been taken, and an empty handle keeps TearDown() from aborting a joined
        // task.
        run_ = {};
        return result;
    }
    // The next status file that shows `condition`.
    std::optional<Status> status_showing(const std::function<bool(const Status&)>& condition) {
        std::optional<Status> seen;
        eventually(
            [&] {
                // The read gives nothing while there is no readable status file, and that simply
                // counts as not there yet.
                seen = read_system_host_status();
                return seen && condition(*seen);
            },
            kPatience);
        // After a timeout `seen` may hold the last status read, which does not match, so the
        // condition is tested once more.
        return seen && condition(*seen) ? seen : std::nullopt;
    }

    // The order of the members matters, as they are destroyed in reverse: the task handle first,
    // then the server, the runtime it runs on, the environment variable, and last the folder that
    // variable points to.
    test::TempDir dir_;
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    std::unique_ptr<quorvane::net::test::IdServerAnchors> anchors_;
    std::unique_ptr<FakeIdServer> server_;
    TaskHandle<quorvane::Status> run_;
};

TEST_F(SystemHostRunTest, ATakenPortIsRetriedEverySecondWithFreshSettings) {
    uint16_t taken = 0;
    // Kept to the end of the test, so the first port never becomes free and a later success can
    // only come from the new settings.
    auto holder = take_a_port(taken);
    start(settings(taken));
    const std::string text = fmt::format("Не удалось открыть порт {}: ", taken);
    const auto first = status_showing(
        [&](const Status& status) { return status.error && status.error->starts_with(text); });
    ASSERT_TRUE(first);
    EXPECT_NE(first->error->find(". Завершите предыдущую копию Quorvane через меню трея."),
              std::string::npos)
        << *first->error;
    EXPECT_FALSE(first->online);
    // The next try comes a second later, and the report with it.
    const auto second =
        status_showing([&](const Status& status) { return status.updated_ms > first->updated_ms; });
    ASSERT_TRUE(second);
    // Only a lower bound, since a busy machine may take longer: after a report at 5000 ms the next
    // must be stamped 6000 or later.
    EXPECT_GE(second->updated_ms - first->updated_ms, 1000u);
    EXPECT_EQ(second->error, first->error);

    // The owner moves the system host to another port meanwhile: the next try takes it,
    // without a restart, and the error goes.
    uint16_t other = 0;
    take_a_port(other);  // free again once the socket is closed
    save(settings(other));
    EXPECT_TRUE(status_showing([](const Status& status) { return !status.error; }));
    EXPECT_FALSE(run_.is_finished());
    // The probe cannot bind because the host now holds the new port. A missing error alone would
    // not show which port it opened.
    EXPECT_FALSE(port_is_free(other));
}

TEST_F(SystemHostRunTest, SettingsThatNoLongerLoadEndTheRetry) {
    uint16_t taken = 0;
    auto holder = take_a_port(taken);
    start(settings(taken));
    // Waiting for the reported error puts the host in its retry loop before the file goes. Removed
    // earlier, the file might be missed at another stage of the start.
    ASSERT_TRUE(status_showing([](const Status& status) { return status.error.has_value(); }));
    std::filesystem::remove(system_host_settings_path());
    const auto result = ended();
    ASSERT_TRUE(result);
    // The host ended by itself and with an error; it did not go on trying the port with the
    // settings it already had.
    EXPECT_FALSE(*result);
}

TEST_F(SystemHostRunTest, TwoOfflineAnswersOfItsOwnServerEndIt) {
    // The ID must be the one the host asks about: an offline answer for another ID would set the
    // count back to 0 and the host would run on.
    server_->set_answer(client_kind<RvClientMessage::GetStatus>(), status_of(123456789, false));
    WatchdogLimits watchdog;
    // Short limits let two checks pass quickly; the other tests run with the default ones.
    watchdog.period = 100ms;
    watchdog.id_poll = 20ms;
    uint16_t port = 0;
    take_a_port(port);
    start(settings(port), watchdog);
    const auto result = ended();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full(), kLostRegistrationText);
    // Asked twice, each time on a connection of its own, after the registration.
    std::vector<uint64_t> asked_on;
    for (const auto& received : server_->received()) {
        // The index is compared first, because std::get throws on another alternative. The ID list
        // then leaves out status requests about other hosts.
        if (received.message.value.index() == client_kind<RvClientMessage::GetStatus>() &&
            std::get<RvClientMessage::GetStatus>(received.message.value).ids ==
                std::vector<uint64_t>{123456789}) {
            asked_on.push_back(received.connection);
        }
    }
    // Exactly two: one would mean a single offline answer ended the host, three that it went on
    // after the second.
    ASSERT_EQ(asked_on.size(), 2u);
    EXPECT_NE(asked_on[0], asked_on[1]);
    // The status file stays behind after the run, so the reason can still be read from it.
    const auto last = read_system_host_status();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->online);
    EXPECT_EQ(last->error, kLostRegistrationText);
}

// The owner's own ID server, whose CA only the settings carry (the program's anchors do not
// hold it): the system host registers there.
TEST_F(SystemHostRunTest, RegistersAtAServerOnlyTheSettingsCaTrusts) {
    auto own_ca = quorvane::net::test::make_test_ca("Someone's own ID server CA");
    ASSERT_TRUE(own_ca);
    auto own = FakeIdServer::start(runtime_.executor(), *own_ca);
    ASSERT_TRUE(own) << own.error().full();
    uint16_t port = 0;
    take_a_port(port);
    // Both the address and the CA are replaced; the fixture's server keeps running, and looking at
    // the IDs registered at `own` shows where the host went.
    Settings with_ca = settings(port);
    with_ca.server = fmt::format("{}", (*own)->udp_address());
    with_ca.server_ca = own_ca->pem;
    start(with_ca);
    EXPECT_TRUE(eventually([&] { return !(*own)->registered_ids().empty(); }, kPatience));
    // Stopped here and not in TearDown(), because `own` is a local that is destroyed when the test
    // body returns, before TearDown() runs.
    run_.abort();
    EXPECT_TRUE(eventually([&] { return run_.is_finished(); }, kPatience));
    run_ = {};
    quorvane::net::set_user_rv_anchors_pem("");
}

// An owner change needs no restart; from then on the commands are the new owner's, and a
// command of the former owner's is never applied.
TEST_F(SystemHostRunTest, CommandsFollowTheOwnerAfterAnOwnerChange) {
    uint16_t port = 0;
    take_a_port(port);
    Settings first = settings(port);
    start(first);
    // Supervision in the status shows that the host is up and handling commands before the owner
    // changes.
    ASSERT_TRUE(
        status_showing([](const Status& status) { return status.supervision.has_value(); }));

    // The folder changes hands before the new settings are saved, since a file whose owner differs
    // from the folder's is refused.
    ASSERT_TRUE(give_owner_folder(1001));
    Settings next = first;
    next.owner = "1001";
    save(next);
    const auto status_path = os::machine_data_folder() / "system-host-status.json";
    struct stat info {};
    // The status file passing to user 1001 is the sign that the host has taken up the change. A
    // command written before that could still be judged by the former owner.
    EXPECT_TRUE(eventually(
        [&] { return ::stat(status_path.c_str(), &info) == 0 && info.st_uid == 1001; }, kPatience));

    // Both commands go to the same path, and the file's user ID is what tells whose command it is,
    // hence the chown.
    const auto command = [](const std::string& text, uid_t writer) {
        const auto path = owner_folder_path() / kActionFileName;
        std::ofstream(path) << text;
        ASSERT_EQ(::chown(path.c_str(), writer, writer), 0);
    };
    command(R"({"Block":"s1"})", 1000);
    // The host must have removed the first command before the second is written. Otherwise the
    // second would overwrite it and the test would prove nothing about a former owner's command.
    EXPECT_TRUE(eventually(
        [] { return !std::filesystem::exists(owner_folder_path() / kActionFileName); }, kPatience));
    command(R"({"Enable":true})", 1001);
    const auto applied = status_showing([](const Status& status) {
        return status.supervision && status.supervision->policy.enabled;
    });
    ASSERT_TRUE(applied);
    // The former owner's command never reached the registry.
    EXPECT_FALSE(applied->supervision_error);
    EXPECT_FALSE(run_.is_finished());
}

}  // namespace
}  // namespace quorvane::unattended
