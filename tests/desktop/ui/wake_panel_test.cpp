// The wake panel's behaviour and the wake job, with the wake and the route probe scripted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/runtime/runtime.h"
#include "desktop/ui/wake_job.h"
#include "desktop/ui/wake_panel_state.h"
#include "net/servers.h"
#include "support/temp_dir.h"

namespace quorvane::ui {
namespace {

using Statuses = Result<std::vector<proto::HostStatus>>;

constexpr std::string_view kServer = "203.0.113.7";

// Runs a job on this thread and gives every message it sent, in order.
std::vector<WakeJobUpdate> run_job(WakeJobServices services, std::optional<uint64_t> id) {
    // The worker runs to its end on this thread before the loop below starts, so a receive that
    // doesn't wait is enough to collect every message. The sender is moved into the inputs, so
    // this function keeps no sending end of its own.
    auto [sender, receiver] = make_unbounded_channel<WakeJobUpdate>();
    wake_worker(WakeJobInputs{net::wol::Profile{}, std::string(kServer), id, std::move(sender),
                              RepaintNotifier{}, std::move(services)});
    std::vector<WakeJobUpdate> out;
    while (auto item = receiver.try_recv()) {
        if (!item->has_value()) {
            break;
        }
        out.push_back(std::move(**item));
    }
    return out;
}

// Reduces updates to (done, text) pairs, so that one comparison checks the texts, their order and
// which message ends the run.
std::vector<std::pair<bool, std::string>> plain(const std::vector<WakeJobUpdate>& updates) {
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& update : updates) {
        out.emplace_back(update.done, update.text);
    }
    return out;
}

// Builds services that never touch the network: the wake gives `woken`, and `probe` is called
// afresh for each route probe. `probes` may be null; otherwise the counter has to outlive the job.
WakeJobServices scripted(Result<std::string> woken, std::function<Statuses()> probe,
                         std::atomic<int>* probes = nullptr) {
    WakeJobServices services;
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine, so the
    // services must stay alive until the returned awaitable has finished.
    services.wake = [woken](net::wol::Profile) -> asio::awaitable<Result<std::string>> {
        co_return woken;
    };
    services.probe_host_routes =
        [probe, probes](std::string server, std::vector<uint64_t>) -> asio::awaitable<Statuses> {
        EXPECT_EQ(server, kServer);
        if (probes != nullptr) {
            ++*probes;
        }
        co_return probe();
    };
    // The pause is a tenth of the limit, so several probes fit in before the job gives up, and a
    // test whose probes keep failing still ends in about a second.
    services.probe_pause = std::chrono::milliseconds(100);
    services.give_up = std::chrono::seconds(1);
    return services;
}

// Without an id there is no computer to look for in the probe's answer, so the wake's own text is
// already the last message (done is true) and the counter stays at 0.
TEST(WakeJob, AnAddressEndsAfterTheWakeWithoutProbing) {
    std::atomic<int> probes{0};
    auto updates = run_job(scripted(
                               std::string("Пакет отправлен"), [] { return Statuses{}; }, &probes),
                           std::nullopt);
    EXPECT_EQ(plain(updates),
              (std::vector<std::pair<bool, std::string>>{{true, "Пакет отправлен"}}));
    EXPECT_EQ(probes.load(), 0);
}

TEST(WakeJob, AComputerOnlineAtTheFirstProbeEndsAtOnce) {
    auto updates =
        run_job(scripted(std::string("Пакет отправлен"),
                         [] {
                             // The wanted computer is the second entry, behind another one that is
                             // online too. A success at the first probe goes straight from the
                             // wake's text to the online text, with no waiting text between.
                             return Statuses(std::vector<proto::HostStatus>{
                                 {111111111, true, std::nullopt}, {123456789, true, std::nullopt}});
                         }),
                123456789);
    EXPECT_EQ(plain(updates),
              (std::vector<std::pair<bool, std::string>>{{false, "Пакет отправлен"},
                                                         {true, std::string(kWakeOnlineText)}}));
}

TEST(WakeJob, ProbesThatKeepFailingEndWithTheGiveUpText) {
    auto updates = run_job(scripted(std::string("Пакет отправлен"),
                                    [] { return Statuses(fail("Серверы недоступны")); }),
                           123456789);
    // The shortest run is the wake's text, one waiting text and the give-up text. The exact count
    // is left open because it may depend on timing, and the assertion stops the test before
    // updates[1] could be read out of range.
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates.front().text, "Пакет отправлен");
    EXPECT_EQ(updates[1].text, kWakeWaitingText);
    EXPECT_FALSE(updates[1].done);
    EXPECT_TRUE(updates.back().done);
    EXPECT_EQ(updates.back().text, kWakeGaveUpText);
}

TEST(WakeJob, AFailedWakeGivesTheWholeChain) {
    // The outer context comes before the inner cause in the text, and the failure is the only
    // message, with done set, although an id was given.
    auto updates =
        run_job(scripted(fail(Error("нет ответа").context("посредник")), [] { return Statuses{}; }),
                123456789);
    EXPECT_EQ(plain(updates),
              (std::vector<std::pair<bool, std::string>>{{true, "посредник: нет ответа"}}));
}

TEST(WakeJob, EndsWhenThePanelNoLongerListens) {
    // The block below destroys the receiver while the sender is still alive, which is how the job
    // sees a panel that has gone away.
    auto [sender, receiver] = make_unbounded_channel<WakeJobUpdate>();
    { auto gone = std::move(receiver); }
    auto services = scripted(std::string("Пакет отправлен"), [] { return Statuses{}; });
    // With an hour's limit, a job that noticed only the time limit would hang here, so a quick
    // return shows that the closed channel ended it.
    services.give_up = std::chrono::seconds(3600);
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto done = runtime.block_on(
        wake_job({}, 123456789, sender, RepaintNotifier{}, std::string(kServer), services));
    ASSERT_TRUE(done);
    // False with an empty text means that the job ended without a final message to show.
    EXPECT_EQ(*done, (std::pair<bool, std::string>{false, ""}));
}

// Starting a thread is replaced by storing its body in bodies_, so start_wake returns with the job
// not yet run and the test chooses when it does.
class WakePanelTest : public ::testing::Test {
  protected:
    WakePanelTest() {
        starter_.start_thread = [this](std::function<void()> body) -> Status {
            bodies_.push_back(std::move(body));
            // start_error_ is read at each call, so a test may set it after construction. The body
            // is stored even when the start is reported as failed.
            return start_error_.empty() ? Status{} : fail(start_error_);
        };
    }

    // Stores a profile for the computer as an earlier connection would.
    void remember(std::string_view target, std::string mac) {
        // The entry is changed through the reference and the store is then saved, so both the
        // panel's memory and the file hold the mac.
        auto& profile =
            net::wol::wake_profile_entry(panel_.store, net::computer_key(kServer, target));
        profile.mac = std::move(mac);
        ASSERT_TRUE(net::wol::save_wake_store(panel_.store));
    }

    // Runs the started job's body on a thread and waits for it.
    void finish_job() {
        ASSERT_EQ(bodies_.size(), 1u);
        // The join means that all the job's messages are waiting in the channel once this returns;
        // the test then takes them one at a time.
        std::thread(bodies_.front()).join();
        bodies_.clear();
    }

    // Declared before panel_, which is built from its path and must be destroyed before the folder
    // is.
    quorvane::test::TempDir dir_;
    WakePanel panel_ = make_wake_panel(dir_.path());
    // The thread starter is null only until the constructor's body fills it in, which happens
    // after all members, bodies_ included, exist.
    WakeStarter starter_{
        nullptr, scripted(std::string("Пакет отправлен"), [] {
            return Statuses(std::vector<proto::HostStatus>{{123456789, true, std::nullopt}});
        })};
    std::vector<std::function<void()>> bodies_;
    std::string start_error_;
};

TEST_F(WakePanelTest, NoSavedMacAsksForOneConnectionAndStartsNothing) {
    start_wake(panel_, {}, kServer, "123 456 789", starter_);
    EXPECT_EQ(panel_.status, kWakeNoDataText);
    EXPECT_FALSE(panel_.running);
    EXPECT_TRUE(bodies_.empty());
    // A start that is refused for lack of a mac doesn't create the store file either.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "wake.json"));
}

TEST_F(WakePanelTest, ABadMacShowsItsMessageAndStartsNothing) {
    select_wake_target(panel_, kServer, "123 456 789");
    // Three pairs where six are needed. The edited mark stays set afterwards, so the typed text
    // still counts as unsaved.
    panel_.profile.mac = "10:22:33";
    panel_.edited = true;
    start_wake(panel_, {}, kServer, "123 456 789", starter_);
    EXPECT_EQ(panel_.status, "MAC: нужны 6 пар байтов, например 10:22:33:44:55:66");
    EXPECT_TRUE(panel_.edited);
    EXPECT_TRUE(bodies_.empty());
}

TEST_F(WakePanelTest, OneWakeAtATimeAndItsMessagesFollowTheSelection) {
    remember("123 456 789", "10:22:33:44:55:66");
    // The profile was saved under the spaced spelling, so finding it here shows that both
    // spellings mean the same computer.
    start_wake(panel_, {}, kServer, "123456789", starter_);
    EXPECT_EQ(panel_.status, kWakeSearchingText);
    ASSERT_TRUE(panel_.running);
    start_wake(panel_, {}, kServer, "123456789", starter_);
    EXPECT_EQ(bodies_.size(), 1u);

    // Another computer selected: its status is empty and the job's texts are dropped.
    select_wake_target(panel_, kServer, "987 654 321");
    EXPECT_EQ(panel_.status, "");
    starter_.services.probe_host_routes = nullptr;  // the job has its own copy
    finish_job();
    // The job left two messages. This call takes the first, the wake's text: it returns true
    // because a message was consumed, though the text isn't shown, and the run goes on because
    // that message isn't the last.
    EXPECT_TRUE(take_wake_update(panel_));
    EXPECT_EQ(panel_.status, "");
    EXPECT_TRUE(panel_.running);

    // Back to the woken computer: its later texts show again, the last one ends the run.
    select_wake_target(panel_, kServer, "123 456 789");
    EXPECT_TRUE(take_wake_update(panel_));
    EXPECT_EQ(panel_.status, kWakeOnlineText);
    EXPECT_FALSE(panel_.running);
    // Both messages have been taken, so there is nothing left to report.
    EXPECT_FALSE(take_wake_update(panel_));
}

TEST_F(WakePanelTest, UnsavedEditsAreNotOverwrittenByTheStoredProfile) {
    remember("123 456 789", "10:22:33:44:55:66");
    // Times are passed in, so the test can move five and six seconds ahead without sleeping. The
    // same selection keeps the typed mac while edited is set and returns to the stored one once it
    // is cleared.
    const auto start = system_monotonic_clock().now();
    select_wake_target(panel_, kServer, "123 456 789", start);
    panel_.profile.mac = "10:22:33:44:55:77";
    panel_.edited = true;
    select_wake_target(panel_, kServer, "123 456 789", start + std::chrono::seconds(5));
    EXPECT_EQ(panel_.profile.mac, "10:22:33:44:55:77");
    panel_.edited = false;
    select_wake_target(panel_, kServer, "123 456 789", start + std::chrono::seconds(6));
    EXPECT_EQ(panel_.profile.mac, "10:22:33:44:55:66");
}

TEST_F(WakePanelTest, AThreadThatCannotStartLeavesThePanelIdle) {
    remember("123 456 789", "10:22:33:44:55:66");
    start_error_ = "Resource temporarily unavailable";
    start_wake(panel_, {}, kServer, "123 456 789", starter_);
    // A panel left running here would refuse every later wake, since a start during a run is
    // ignored.
    EXPECT_FALSE(panel_.running);
    EXPECT_EQ(panel_.status, "Не удалось начать пробуждение: Resource temporarily unavailable");
}

}  // namespace
}  // namespace quorvane::ui
