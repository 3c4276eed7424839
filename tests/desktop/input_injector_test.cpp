#include "desktop/input/input_injector.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "desktop/input/host_input.h"
#include "os/input_recording.h"
#include "support/eventually.h"
#include "support/input_broker_fake.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/os/timed_input_record.h"
#include "support/proto/proto_print.h"
#include "support/silent_broker_socket.h"
#include "support/temp_dir.h"

namespace quorvane::input {
namespace {

using Bytes = std::vector<uint8_t>;
using Key = InputEvent::Key;
using Button = InputEvent::MouseButton;
using Move = InputEvent::MouseMove;
using Events = std::vector<InputEvent>;

using quorvane::proto::InputPipeMessage;

Bytes target_message(const TargetRect& rect) {
    return quorvane::proto::encode_input_pipe_message(
        InputPipeMessage::TargetRect{rect.left, rect.top, rect.right, rect.bottom});
}

Bytes input_message(const InputEvent& event) {
    return quorvane::proto::encode_input_pipe_message(InputPipeMessage::Input{event});
}

class InputInjectorTest : public ::testing::Test {
  protected:
    InputInjectorOptions options() {
        InputInjectorOptions options;
        options.pipe_path = (dir_.path() / "input.sock").string();
        options.pipe_server_uid = getuid();
        options.open_local = os::recording_input_factory(record_);
        options.clock = &clock_;
        options.request_input_permission = [this] { ++permission_requests_; };
        options.local_display = test::FakeInputBroker::kDisplay;
        return options;
    }

    // The broker takes a host on a thread of its own; the injector never waits for it, so it
    // is asked again until the answer is there.
    static bool connected(InputInjector& injector) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!injector.connect_input_pipe()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The broker ends (`ended`) or stops taking for as long as the injector waits on one: true
    // once the injector has given it up.
    bool lose_broker(InputInjector& injector, test::FakeInputBroker& broker, bool ended) {
        if (ended) {
            broker.hang_up();
        } else {
            clock_.advance(kBrokerStarvedLimit);
        }
        return test::eventually([&] { return !injector.pipe_connected(); },
                                std::chrono::seconds(30));
    }

    // Options whose own injection goes into `local`, with the moment of each event.
    InputInjectorOptions timed_options(const std::shared_ptr<test::TimedInputRecord>& local) {
        auto with_timed = options();
        with_timed.open_local = test::timed_input_factory(local);
        return with_timed;
    }

    Events injected_locally() {
        Events events;
        for (const auto& entry : record_->injected) {
            events.push_back(entry.event);
        }
        record_->injected.clear();
        return events;
    }

    test::TempDir dir_;
    std::shared_ptr<os::InputRecord> record_ = std::make_shared<os::InputRecord>();
    test::ManualClock clock_;
    int permission_requests_ = 0;
};

TEST(InputPipeMessage, Layout) {
    EXPECT_EQ(input_message(Key{0x1C, true, true}), (Bytes{1, 4, 0, 0, 0, 3, 0x1C, 1, 1}));
    EXPECT_EQ(target_message({-1, 2, 1920, 1080}),
              (Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x80, 7, 0, 0, 0x38, 4, 0, 0}));
}

TEST_F(InputInjectorTest, ThroughTheBrokerTheTargetPrecedesTheFirstInputOfAConnection) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    ASSERT_TRUE(broker.ok());
    InputInjector injector(options());
    const TargetRect rect{0, 0, 1280, 720};
    injector.set_target(rect);
    ASSERT_TRUE(connected(injector));
    injector.inject_input(Move{1, 2});
    injector.inject_input(Move{3, 4});
    const TargetRect other{1280, 0, 2560, 720};
    injector.set_target(other);
    injector.inject_input(Move{5, 6});
    EXPECT_EQ(broker.take_messages(),
              (std::vector<Bytes>{target_message(rect), input_message(Move{1, 2}),
                                  input_message(Move{3, 4}), target_message(other),
                                  input_message(Move{5, 6})}));
    EXPECT_EQ(injected_locally(), Events{});
}

TEST_F(InputInjectorTest, ABrokenBrokerConnectionFallsBackAndIsRetriedAfterTwoSeconds) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    ASSERT_TRUE(broker.ok());
    InputInjector injector(options());
    const TargetRect rect{0, 0, 100, 100};
    injector.set_target(rect);
    ASSERT_TRUE(connected(injector));
    injector.inject_input(Key{0x1E, false, true});
    EXPECT_EQ(broker.take_messages().size(), 2u);
    broker.hang_up();
    // The broker's hang-up closes the connection; the event goes into the display instead.
    injector.inject_input(Key{0x1E, false, false});
    EXPECT_EQ(injected_locally(), (Events{Key{0x1E, false, false}}));
    EXPECT_FALSE(injector.pipe_connected());
    clock_.advance(std::chrono::milliseconds(1999));
    injector.inject_input(Move{7, 7});
    EXPECT_EQ(injected_locally(), (Events{Move{7, 7}}));
    EXPECT_EQ(broker.connections(), 1);
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(connected(injector));
    injector.inject_input(Move{8, 8});
    EXPECT_EQ(injected_locally(), Events{});
    // A new connection: the target goes again.
    EXPECT_EQ(broker.take_messages(),
              (std::vector<Bytes>{target_message(rect), input_message(Move{8, 8})}));
    EXPECT_EQ(permission_requests_, 0);
}

// A broker that takes no host (stopped, or hung) never holds the host's input back: every
// event goes into the display at once while the connection waits for the broker's answer, and
// one not answered within its time is given up with a text that says so.
TEST_F(InputInjectorTest, ABrokerThatDoesNotAnswerNeverHoldsInputBack) {
    const UniqueFd listener = test::listen_without_taking(dir_.path() / "input.sock");
    ASSERT_TRUE(listener);
    test::log_capture()->take();

    InputInjector injector(options());
    for (uint16_t i = 0; i < 40; ++i) {
        injector.inject_input(Move{i, i});
        EXPECT_EQ(injected_locally(), (Events{Move{i, i}})) << i;
        clock_.advance(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(injector.pipe_connected());
    int given_up = 0;
    for (const auto& record : test::log_capture()->take()) {
        given_up += record.message == "канал ввода: посредник не ответил за 1000 мс";
        EXPECT_EQ(record.message.find("занят другим хостом"), std::string::npos);
    }
    EXPECT_EQ(given_up, 2);  // tried at 0 s and 2 s, each given up after 1 s
}

// Whoever asked for a broker may never ask again (a session that asked once as it started, and
// whose viewer sends nothing): the injector looks at the answer by itself. A broker of another
// display is left as soon as it takes the host; one that does not answer in time is given up,
// so that it finds the connection closed when it gets to it.
TEST_F(InputInjectorTest, AnAnswerNobodyAsksAboutAgainIsLookedAtByTheInjector) {
    {
        test::FakeInputBroker broker(dir_.path() / "input.sock", ":7");
        ASSERT_TRUE(broker.ok());
        InputInjector injector(options());
        injector.connect_input_pipe_now();
        EXPECT_TRUE(test::eventually([&] { return injector.other_display_broker_left(); },
                                     std::chrono::seconds(30)));
        EXPECT_FALSE(injector.pipe_connected());
    }
    const UniqueFd listener = test::listen_without_taking(dir_.path() / "input.sock");
    ASSERT_TRUE(listener);
    InputInjector injector(options());
    injector.connect_input_pipe_now();
    clock_.advance(os::kInputPipeTakenWait);
    // The broker gets to it late: the host has hung up.
    const UniqueFd late(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(late);
    EXPECT_TRUE(test::eventually(
        [&] {
            char byte = 0;
            return ::recv(late.get(), &byte, 1, MSG_DONTWAIT) == 0;
        },
        std::chrono::seconds(30)))
        << "given up";
}

// A broker that stops reading is looked at once what it holds is kBrokerStallLimit old. This
// one's process runs on (it is the test's own), as a broker on a loaded machine does, so it is
// kept up to kBrokerStarvedLimit; then the events it did not take go into the display, in
// order, and the connection is given up. (A stopped broker is given up at the stall limit:
// the broker process tests.) One that reads is never given up.
TEST_F(InputInjectorTest, EventsABrokerStoppedReadingGoIntoTheDisplay) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    InputInjector injector(options());
    ASSERT_TRUE(connected(injector));
    for (uint16_t i = 0; i < 5; ++i) {
        injector.inject_input(Move{i, i});
        EXPECT_EQ(broker.take_messages().size(), i == 0 ? 2u : 1u);
        clock_.advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(injected_locally(), Events{});

    // It reads no more.
    injector.inject_input(Move{10, 10});
    clock_.advance(kBrokerStallLimit - std::chrono::milliseconds(1));
    injector.inject_input(Move{11, 11});
    clock_.advance(kBrokerStarvedLimit - kBrokerStallLimit);
    injector.inject_input(Move{12, 12});
    EXPECT_EQ(injected_locally(), Events{}) << "not yet its limit";
    clock_.advance(std::chrono::milliseconds(1));
    injector.inject_input(Move{13, 13});
    EXPECT_EQ(injected_locally(), (Events{Move{10, 10}, Move{11, 11}, Move{12, 12}, Move{13, 13}}));
    EXPECT_FALSE(injector.pipe_connected());
}

// Bursts larger than the queue holds, to a broker that reads one message every 100 µs: the host
// waits for room while the broker takes, and every event is carried out exactly once and in
// order. A take-back from a broker that reads would race it for the queue's messages; the
// host carries out exactly those it took back, never a range by number.
TEST_F(InputInjectorTest, BurstsToAReadingBrokerAreCarriedOutOnceEachInOrder) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    ASSERT_TRUE(broker.ok());
    auto local = std::make_shared<test::TimedInputRecord>();
    InputInjector injector(timed_options(local));
    injector.set_target({0, 0, 100, 100});
    ASSERT_TRUE(connected(injector));
    broker.read_paced(std::chrono::microseconds(100));
    constexpr int kBursts = 20;
    constexpr int kBurst = 400;
    std::vector<int> by_broker;
    const auto index_of = [](const InputEvent& event) {
        const auto* move = event.get<Move>();
        return move != nullptr ? int{move->x} : -1;
    };
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            injector.inject_input(Move{static_cast<uint16_t>(burst * kBurst + i), 0});
        }
        const auto carried_out = [&] {
            for (const auto& bytes : broker.paced_messages()) {
                const auto message = quorvane::proto::parse_input_pipe_message(bytes);
                ASSERT_TRUE(message);
                if (const auto* input = std::get_if<InputPipeMessage::Input>(&message->value)) {
                    by_broker.push_back(index_of(input->event));
                }
            }
        };
        ASSERT_TRUE(test::eventually(
            [&] {
                carried_out();
                return by_broker.size() + local->size() >=
                       static_cast<size_t>((burst + 1) * kBurst);
            },
            std::chrono::seconds(60)))
            << burst;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> by_host;
    for (const auto& timed : local->events()) {
        by_host.push_back(index_of(timed.event));
    }
    std::vector<int> all = by_broker;
    all.insert(all.end(), by_host.begin(), by_host.end());
    std::sort(all.begin(), all.end());
    std::vector<int> each(kBursts * kBurst);
    std::iota(each.begin(), each.end(), 0);
    EXPECT_EQ(all, each) << "each event exactly once";
    EXPECT_TRUE(std::is_sorted(by_broker.begin(), by_broker.end()));
    EXPECT_TRUE(std::is_sorted(by_host.begin(), by_host.end()));
    EXPECT_EQ(by_host.size(), 0u) << "a broker that reads is not given up for a burst";
    EXPECT_TRUE(injector.pipe_connected());
}

// What the host takes back from a broker is carried out here only when the broker named this
// host's own display. From a broker of another display (or one that names none, or something
// that is no display's name) it is dropped and counted, whether the broker stalled or ended,
// and what that broker held down is not let go here either: its display is its own to reach.
TEST_F(InputInjectorTest, InputTakenBackFromABrokerOfAnotherDisplayIsDroppedAndCounted) {
    struct Case {
        std::string display;
        bool ours;
    };
    const Case cases[] = {
        {":0", true}, {"unix:0.0", true}, {":7", false}, {"", false}, {":0\n", false},
    };
    const Events queued = {Move{1, 1}, Key{0x1F, false, true}, Key{0x1F, false, false}};
    for (const Case& c : cases) {
        for (const bool ended : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "«" << c.display << "» " << (ended ? "ended" : "stalled"));
            record_->injected.clear();  // the last case's injector let go of its key as it went
            test::FakeInputBroker broker(dir_.path() / "input.sock", c.display);
            ASSERT_TRUE(broker.ok());
            InputInjector injector(options());
            // The viewer sees the broker's screen: the only input a broker of another display
            // is given.
            injector.set_screen(InputScreen::BrokerScreen);
            ASSERT_TRUE(connected(injector));
            injector.inject_input(Key{0x1E, false, true});
            ASSERT_EQ(broker.take_messages().size(), 2u) << "the broker holds the key down";
            for (const InputEvent& event : queued) {
                injector.inject_input(event);
            }
            test::log_capture()->take();
            // Given up by the injector's own watch, with no further event.
            ASSERT_TRUE(lose_broker(injector, broker, ended));
            Events expected;
            if (c.ours) {
                expected = queued;
                if (ended) {
                    expected.push_back(Key{0x1E, false, false});
                }
            }
            EXPECT_EQ(injected_locally(), expected);
            EXPECT_EQ(injector.dropped_for_other_display(), c.ours ? 0u : queued.size());
            int counted = 0;
            for (const auto& record : test::log_capture()->take()) {
                counted += record.message == "отброшен ввод для дисплея посредника, событий: 3";
            }
            EXPECT_EQ(counted, c.ours ? 0 : 1);
            EXPECT_TRUE(broker.take_messages().empty()) << "nothing is left for the broker";
            clock_.advance(kPipeRetryDelay);
        }
    }
}

// A broker carries out only input meant for the display it serves: the host's own, when the
// broker names it, or the broker's own screen when that is what the viewer sees. A broker of
// another display (or one that names none) is left as soon as it has taken the host, before any
// input, and all of it goes into the host's display.
TEST_F(InputInjectorTest, OnlyABrokerOfTheScreenTheViewerSeesCarriesItsInputOut) {
    struct Case {
        std::string display;
        InputScreen screen;
        bool by_broker;
    };
    const Case cases[] = {
        {":0", InputScreen::OwnDisplay, true},   {":7", InputScreen::OwnDisplay, false},
        {"", InputScreen::OwnDisplay, false},    {":7", InputScreen::BrokerScreen, true},
        {":0", InputScreen::BrokerScreen, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "«" << c.display << "» "
                                          << (c.screen == InputScreen::OwnDisplay ? "own" : "its"));
        test::FakeInputBroker broker(dir_.path() / "input.sock", c.display);
        ASSERT_TRUE(broker.ok());
        InputInjector injector(options());
        injector.set_screen(c.screen);
        if (c.by_broker) {
            ASSERT_TRUE(connected(injector));
        } else {
            ASSERT_TRUE(test::eventually(
                [&] {
                    injector.connect_input_pipe();
                    return injector.other_display_broker_left();
                },
                std::chrono::seconds(30)));
            EXPECT_FALSE(injector.pipe_connected());
        }
        Events moves;
        for (uint16_t i = 0; i < 50; ++i) {
            moves.push_back(Move{i, i});
            injector.inject_input(moves.back());
        }
        size_t by_broker = 0;
        for (const Bytes& bytes : broker.take_messages()) {
            by_broker += bytes[0] == 1;
        }
        EXPECT_EQ(by_broker, c.by_broker ? moves.size() : 0u);
        EXPECT_EQ(injected_locally(), c.by_broker ? Events{} : moves);
        EXPECT_EQ(injector.pipe_connected(), c.by_broker) << "another display's broker is left";
        EXPECT_EQ(injector.dropped_for_other_display(), 0u);
        EXPECT_EQ(broker.connections(), 1);
    }
}

// A host of another display never keeps the broker its viewer does not need, and does not ask
// again while its viewer works (every try would take the broker from the host of its own
// display, and write a line in its log): it asks again only when its viewer sees a broker's
// screen, and leaves it again the moment the viewer sees the host's display.
TEST_F(InputInjectorTest, ABrokerOfAnotherDisplayIsAskedAgainOnlyForItsScreen) {
    test::FakeInputBroker broker(dir_.path() / "input.sock", ":7");
    ASSERT_TRUE(broker.ok());
    InputInjector injector(options());
    ASSERT_TRUE(test::eventually(
        [&] {
            injector.connect_input_pipe_now();
            return injector.other_display_broker_left();
        },
        std::chrono::seconds(30)));
    // An hour of work, an event each second.
    for (int second = 0; second < 3600; ++second) {
        injector.inject_input(Move{static_cast<uint16_t>(second), 1});
        EXPECT_FALSE(injector.connect_input_pipe_now());
        clock_.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(injected_locally().size(), 3600u);
    EXPECT_EQ(broker.connections(), 1) << "asked once, at the start";

    // The viewer sees the broker's lock screen: asked at once, and its first input goes there.
    injector.set_screen(InputScreen::BrokerScreen);
    ASSERT_TRUE(connected(injector));
    injector.inject_input(Move{2, 2});
    EXPECT_EQ(broker.take_messages().size(), 2u);
    EXPECT_EQ(broker.connections(), 2);
    // Back on the host's display: left at once, before any input.
    injector.set_screen(InputScreen::OwnDisplay);
    EXPECT_FALSE(injector.pipe_connected());
    EXPECT_TRUE(injector.other_display_broker_left());
    injector.inject_input(Move{3, 3});
    EXPECT_EQ(injected_locally(), (Events{Move{3, 3}}));
    clock_.advance(kPipeRetryDelay * 10);
    EXPECT_FALSE(injector.connect_input_pipe_now());
    EXPECT_EQ(broker.connections(), 2);
    EXPECT_EQ(injector.dropped_for_other_display(), 0u);
}

// Input for a broker's screen is carried out by a broker or by nobody: when the broker ends or
// is given up, and while the host waits to try again, it is dropped and counted, never put into the
// host's display (unless the broker's display is the host's own). No broker at all: the same.
TEST_F(InputInjectorTest, InputForABrokersScreenIsNeverCarriedOutOnAnotherDisplay) {
    {
        InputInjector alone(options());
        alone.set_screen(InputScreen::BrokerScreen);
        alone.inject_input(Move{1, 1});
        EXPECT_EQ(injected_locally(), Events{});
        EXPECT_EQ(alone.dropped_for_other_display(), 1u);
    }
    for (const bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "the broker's display is the host's" : "another display");
        test::FakeInputBroker broker(dir_.path() / "input.sock", ours ? ":0" : ":7");
        ASSERT_TRUE(broker.ok());
        InputInjector injector(options());
        injector.set_screen(InputScreen::BrokerScreen);
        uint16_t next = 0;
        // Moves from `next` on, `count` of them.
        const auto send = [&](int count) {
            Events sent;
            for (int i = 0; i < count; ++i, ++next) {
                sent.push_back(Move{next, next});
                injector.inject_input(sent.back());
            }
            return sent;
        };
        const auto expect_elsewhere = [&](const Events& sent, uint64_t& dropped) {
            EXPECT_EQ(injected_locally(), ours ? sent : Events{});
            dropped += ours ? 0 : sent.size();
            EXPECT_EQ(injector.dropped_for_other_display(), dropped);
        };
        uint64_t dropped = 0;
        for (const bool ended : {true, false}) {
            SCOPED_TRACE(ended ? "the broker ends" : "the broker is given up");
            ASSERT_TRUE(connected(injector));
            send(1);
            ASSERT_EQ(broker.take_messages().size(), 2u);
            // Queued when the broker ends or stops reading, then after it.
            const Events queued = send(3);
            ASSERT_TRUE(lose_broker(injector, broker, ended));
            expect_elsewhere(queued, dropped);
            // Until the next try, two seconds on.
            expect_elsewhere(send(5), dropped);
            clock_.advance(kPipeRetryDelay - std::chrono::milliseconds(1));
            expect_elsewhere(send(1), dropped);
            EXPECT_TRUE(broker.take_messages().empty());
            clock_.advance(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(connected(injector));
        send(1);
        EXPECT_EQ(broker.take_messages().size(), 2u) << "a broker serves its screen again";
        EXPECT_EQ(injected_locally(), Events{});
    }
}

// The broker goes on reading while the host takes back what it holds (a broker let go on just
// as it was given up): each message is carried out once, by whichever of the two took it off
// the queue. A host that carried out everything from the first message it took back on (a
// range by number) would carry out twice what the broker took in between.
TEST_F(InputInjectorTest, ABrokerThatTakesDuringTheTakeBackCarriesOutWhatItTookAlone) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    ASSERT_TRUE(broker.ok());
    auto local = std::make_shared<test::TimedInputRecord>();
    InputInjector injector(timed_options(local));
    broker.race_take_backs();
    // A take-back races a broker thread spinning beside it; on a loaded machine that thread
    // may get no processor during one, so take-backs go on until it took something in one
    // (the fixture's condition, not the program's), at most 200 of them.
    constexpr int kQueued = 150;  // fewer than the queue holds
    std::vector<int> by_broker;
    std::vector<int> all;
    int rounds = 0;
    for (; rounds < 200 && by_broker.empty(); ++rounds) {
        ASSERT_TRUE(connected(injector)) << rounds;
        for (int i = 0; i < kQueued; ++i) {
            injector.inject_input(Move{static_cast<uint16_t>(rounds * kQueued + i), 0});
        }
        ASSERT_TRUE(lose_broker(injector, broker, false));
        clock_.advance(kPipeRetryDelay);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const Bytes& bytes : broker.paced_messages()) {
            const auto message = quorvane::proto::parse_input_pipe_message(bytes);
            ASSERT_TRUE(message);
            if (const auto* input = std::get_if<InputPipeMessage::Input>(&message->value)) {
                by_broker.push_back(input->event.get<Move>()->x);
            }
        }
    }
    if (by_broker.empty()) {
        GTEST_SKIP() << "the broker thread never ran during a take-back: nothing to show";
    }
    all = by_broker;
    for (const auto& timed : local->events()) {
        all.push_back(timed.event.get<Move>()->x);
    }
    std::sort(all.begin(), all.end());
    std::vector<int> each(static_cast<size_t>(rounds * kQueued));
    std::iota(each.begin(), each.end(), 0);
    EXPECT_EQ(all, each) << "each event exactly once; the broker took " << by_broker.size();
    RecordProperty("taken_by_the_broker", static_cast<int>(by_broker.size()));
}

TEST_F(InputInjectorTest, WithoutABrokerInputGoesIntoTheDisplay) {
    InputInjector injector(options());
    injector.set_target({10, 20, 30, 40});
    injector.inject_input(Button{MouseButtonKind::Left{}, true});
    ASSERT_EQ(record_->injected.size(), 1u);
    EXPECT_EQ(record_->injected[0].target, (TargetRect{10, 20, 30, 40}));
    // The next broker attempt waits its two seconds even when a broker appears at once.
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    injector.inject_input(Button{MouseButtonKind::Left{}, false});
    EXPECT_EQ(record_->injected.size(), 2u);
    EXPECT_EQ(broker.connections(), 0);
}

TEST_F(InputInjectorTest, CharactersGoIntoTheDisplayFirstEvenWithABroker) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    InputInjector injector(options());
    ASSERT_TRUE(connected(injector));
    injector.inject_input(InputEvent::Unicode{0x0436, true});
    EXPECT_EQ(injected_locally(), (Events{InputEvent::Unicode{0x0436, true}}));
    EXPECT_TRUE(broker.take_messages().empty());
    // A display that refuses them hands them to the broker.
    record_->refuse = true;
    injector.inject_input(InputEvent::Unicode{0x0436, false});
    auto messages = broker.take_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], input_message(InputEvent::Unicode{0x0436, false}));
}

TEST_F(InputInjectorTest, RefusedInputAsksForTheInputService) {
    record_->refuse = true;
    InputInjector injector(options());
    injector.inject_input(Move{1, 1});
    injector.inject_input(Move{2, 2});
    EXPECT_EQ(permission_requests_, 2);  // the callee spaces its requests itself
    // The broker's own injector never asks.
    auto own = options();
    own.use_pipe = false;
    InputInjector broker_side(std::move(own));
    broker_side.inject_input(Move{1, 1});
    EXPECT_EQ(permission_requests_, 2);
    // No display at all counts as a refusal too.
    record_->refuse = false;
    record_->unavailable = true;
    InputInjector headless(options());
    headless.inject_input(Move{1, 1});
    EXPECT_EQ(permission_requests_, 3);
}

TEST_F(InputInjectorTest, ReleasingLetsGoOfKeysThenButtons) {
    {
        InputInjector injector(options());
        injector.inject_input(Button{MouseButtonKind::X2{}, true});
        injector.inject_input(Key{0x1D, true, true});
        injector.inject_input(Key{0x2A, false, true});
        injector.inject_input(Key{0x2A, false, false});
        injector.inject_input(Button{MouseButtonKind::Left{}, true});
        injected_locally();
        injector.release_all_input();
        EXPECT_EQ(injected_locally(),
                  (Events{Key{0x1D, true, false}, Button{MouseButtonKind::Left{}, false},
                          Button{MouseButtonKind::X2{}, false}}));
        EXPECT_TRUE(injector.held_keys().empty());
        EXPECT_TRUE(injector.held_buttons().empty());
        injector.inject_input(Key{0x38, false, true});
        injected_locally();
    }
    // Dropping the injector releases what it still holds.
    EXPECT_EQ(injected_locally(), (Events{Key{0x38, false, false}}));
    EXPECT_EQ(record_->closed, record_->opened);
}

class HostRequestsTest : public InputInjectorTest {
  protected:
    HostInput host(bool use_pipe, bool settings_load) {
        HostInputOptions host_options;
        host_options.injector = options();
        host_options.injector.use_pipe = use_pipe;
        host_options.lock_own_session = [this](std::stop_token) -> Result<os::OwnSessionLock> {
            ++locks_;
            if (lock_refused_) {
                return fail("logind: Lock: Access denied");
            }
            return os::OwnSessionLock::Locked;
        };
        host_options.system_host_settings_load = [settings_load] { return settings_load; };
        return HostInput(std::move(host_options));
    }
    int locks_ = 0;
    bool lock_refused_ = false;
};

// The broker of the screen the viewer sees takes Ctrl+Alt+Del; else the host asks for the
// service and locks its own session, and says when it could not.
TEST_F(HostRequestsTest, SecureAttentionGoesToTheBrokerOrLocksTheSession) {
    const TargetRect rect{0, 0, 640, 480};
    {
        test::FakeInputBroker broker(dir_.path() / "input.sock");
        HostInput input = host(true, false);
        input.set_input_target(rect);
        ASSERT_TRUE(connected(*input.injector()));
        EXPECT_EQ(input.request_secure_attention(rect), SecureAttentionResult::Sent);
        EXPECT_EQ(broker.take_messages(), std::vector<Bytes>{Bytes{3}});
        EXPECT_EQ(input.injector()->target()->load(), rect);
        EXPECT_EQ(locks_, 0);
    }
    {
        // A broker of another display takes it only for its own screen: for the host's display
        // it would act on a session the viewer does not see.
        test::FakeInputBroker broker(dir_.path() / "input.sock", ":7");
        HostInput input = host(true, false);
        ASSERT_TRUE(test::eventually([&] { return input.connect_input_pipe_now().get(); },
                                     std::chrono::seconds(30)));
        EXPECT_EQ(input.request_secure_attention(rect), SecureAttentionResult::Locked);
        EXPECT_EQ(locks_, 1);
        input.set_input_screen(InputScreen::BrokerScreen);
        ASSERT_TRUE(connected(*input.injector()));
        EXPECT_EQ(input.request_secure_attention({rect, InputScreen::BrokerScreen}),
                  SecureAttentionResult::Sent);
        EXPECT_EQ(broker.take_messages(), std::vector<Bytes>{Bytes{3}});
        locks_ = 0;
        permission_requests_ = 0;
    }
    HostInput without_broker = host(true, false);
    EXPECT_EQ(without_broker.request_secure_attention(rect), SecureAttentionResult::Locked);
    EXPECT_EQ(permission_requests_, 1);
    EXPECT_EQ(locks_, 1);
    HostInput direct = host(false, false);
    EXPECT_EQ(direct.request_secure_attention(rect), SecureAttentionResult::Locked);
    EXPECT_EQ(locks_, 2);
    lock_refused_ = true;
    EXPECT_EQ(direct.request_secure_attention(rect), SecureAttentionResult::NeedsService);
    EXPECT_EQ(locks_, 3);
}

TEST_F(HostRequestsTest, RestartNeedsTheSystemHostSettingsAndTheBroker) {
    test::FakeInputBroker broker(dir_.path() / "input.sock");
    HostInput no_settings = host(true, false);
    EXPECT_EQ(no_settings.request_restart({}).get(), RestartResult::NoSystemHost);
    EXPECT_TRUE(broker.take_messages().empty());
    EXPECT_EQ(broker.connections(), 0);
    HostInput with_settings = host(true, true);
    with_settings.set_input_target({});
    ASSERT_TRUE(connected(*with_settings.injector()));
    EXPECT_EQ(with_settings.request_restart({}).get(), RestartResult::Requested);
    EXPECT_EQ(broker.take_messages(), std::vector<Bytes>{Bytes{4}});
    HostInput broker_side = host(false, true);
    EXPECT_EQ(broker_side.request_restart({}).get(), RestartResult::NoService);
    {
        // The restart is the machine's: a host that left the broker of another display (or
        // never had one) asks it all the same.
        test::FakeInputBroker other(dir_.path() / "other.sock", ":7");
        HostInput second_display = [&] {
            HostInputOptions host_options;
            host_options.injector = options();
            host_options.injector.pipe_path = other.path().string();
            host_options.system_host_settings_load = [] { return true; };
            return HostInput(std::move(host_options));
        }();
        ASSERT_TRUE(test::eventually([&] { return second_display.connect_input_pipe_now().get(); },
                                     std::chrono::seconds(30)));
        ASSERT_FALSE(second_display.injector()->pipe_connected());
        EXPECT_EQ(second_display.request_restart({}).get(), RestartResult::Requested);
        EXPECT_TRUE(
            test::eventually([&] { return other.take_messages() == std::vector<Bytes>{Bytes{4}}; },
                             std::chrono::seconds(30)));
    }
    broker.stop();
    HostInput no_broker = host(true, true);
    EXPECT_EQ(no_broker.request_restart({}).get(), RestartResult::NoService);
}

}  // namespace
}  // namespace quorvane::input
