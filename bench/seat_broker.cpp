// The seat's broker with the seat user's second host on another display, whose viewer sends
// nothing. That host's session asks for the broker as it starts, as real sessions do: once when
// it sees no input service (`quorvane service`, without systemd), or every 50 ms for up to 3 s
// when it sees the unit; and the broker is busy, stopped or slow for 5 s at that start. Then
// the seat's own host, whose viewer sees the lock screen, starts its session (which asks once)
// and its viewer sends 175 moves, 10 ms apart. Reported per start: the longest time until the
// seat's host has the broker, and how many of its viewer's moves were dropped. Then what the
// host's watch over a broker's answer costs: wakeups and CPU of a host over 10 s, idle (no
// broker needed), and asking a broker that never answers while its viewer moves.
//
// Needs root (the broker's runtime folder is root's). Run it offline.
// Usage: bench_seat_broker [rounds]   (5 by default; 0: only the cost of the watch)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "desktop/broker/run_broker.h"
#include "desktop/input/host_input.h"
#include "os/input_local.h"
#include "os/linux/input_pipe_client.h"
#include "support/desktop/run_binary.h"
#include "support/silent_broker_socket.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::UniqueFd;
using quorvane::proto::InputEvent;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSeatEvents = 175;

enum class Start { Busy, Stopped, Slow };
const char* name_of(Start start) {
    switch (start) {
        case Start::Busy:
            return "busy";
        case Start::Stopped:
            return "stopped";
        case Start::Slow:
            return "slow_5s";
    }
    return "";
}

InputEvent move(int i) {
    return InputEvent{InputEvent::MouseMove{static_cast<uint16_t>(1000 + (i % 500) * 100), 32768}};
}

template <class Done>
bool wait_for(Done done, std::chrono::milliseconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

quorvane::input::InputInjectorOptions host_options(const std::string& socket,
                                                   const std::string& display) {
    quorvane::input::InputInjectorOptions options;
    options.pipe_path = socket;
    options.pipe_server_uid = 0;
    options.open_local = [display] { return quorvane::os::open_xtest_input(display); };
    options.local_display = display;
    options.request_input_permission = [] {};
    return options;
}

// A broker as the service starts it, its signs of life on a pipe the bench holds.
struct Broker {
    explicit Broker(const std::string& display) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        service = UniqueFd(ends[0]);
        signs = UniqueFd(ends[1]);
        ::fcntl(service.get(), F_SETFL, O_NONBLOCK);
        child = std::make_unique<quorvane::test::QuorvaneChild>(
            QUORVANE_BINARY,
            std::vector<std::string>{"broker", "--session-kind", "user", "--session-user", "0",
                                     "--session-group", "0", "--notify-fd",
                                     std::to_string(signs.get())},
            std::map<std::string, std::string>{{"DISPLAY", display},
                                               {"QUORVANE_TEST_MACHINE_ROOT", root.path.string()},
                                               {"QUORVANE_LOG", ""}},
            signs.get());
    }
    std::string socket() const { return (root.path / "run/quorvane/input.sock").string(); }
    // Held in its next sign of life, as a broker the machine does not get to.
    void hold() {
        ::fcntl(signs.get(), F_SETFL, O_NONBLOCK);
        const std::vector<uint8_t> fill(65536, quorvane::broker::kAliveSignal);
        while (::write(signs.get(), fill.data(), fill.size()) > 0) {
        }
        ::fcntl(signs.get(), F_SETFL, 0);
        std::this_thread::sleep_for(quorvane::broker::kAliveInterval + 200ms);
    }
    void let_go() {
        std::vector<uint8_t> drained(65536);
        while (::read(service.get(), drained.data(), drained.size()) > 0) {
        }
    }

    quorvane::test::PassableMachineRoot root;
    UniqueFd service;
    UniqueFd signs;
    std::unique_ptr<quorvane::test::QuorvaneChild> child;
};

struct Outcome {
    double wait_ms = 0;  // until the seat's host had the broker; 20 s when it never did
    uint64_t dropped = 0;
};

// One round: the other display's session starts at `start`, asking once or for 3 s.
std::optional<Outcome> round(Start start, bool sees_unit, const std::string& seat_display,
                             const std::string& other_display) {
    Broker broker(seat_display);
    if (!broker.child) {
        return std::nullopt;
    }
    const std::string socket = broker.socket();
    // Listening: a first host is taken, and it is back at its socket.
    if (!wait_for([&] { return quorvane::os::InputPipeClient::connect(socket, 0).has_value(); })) {
        std::fprintf(stderr, "the broker did not start\n");
        return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
    quorvane::input::HostInputOptions other_options;
    other_options.injector = host_options(socket, other_display);
    quorvane::input::HostInput other(std::move(other_options));
    const auto asks = [&] { return other.connect_input_pipe_now().get(); };
    // The session: one ask, or one every 50 ms for 3 s until there is nothing to wait for.
    const auto session = [&] {
        const auto until = Clock::now() + 3s;
        while (!asks() && sees_unit && Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
    };
    switch (start) {
        case Start::Busy: {
            // The seat's host holds the broker for a viewer of its own display; the other
            // session's asks are turned away until that viewer leaves, just before its last.
            {
                quorvane::input::InputInjector before(host_options(socket, seat_display));
                if (!wait_for([&] { return before.connect_input_pipe_now(); })) {
                    return std::nullopt;
                }
                if (sees_unit) {
                    for (int ask = 0; ask < 10 && !asks(); ++ask) {
                        std::this_thread::sleep_for(50ms);
                    }
                }
            }
            // The broker gets to the last ask a moment after the session looked (held 100 ms,
            // as a loaded machine holds it).
            std::this_thread::sleep_for(50ms);
            broker.child->send_signal(SIGSTOP);
            asks();
            std::this_thread::sleep_for(100ms);
            broker.child->send_signal(SIGCONT);
            break;
        }
        case Start::Stopped:
            broker.child->send_signal(SIGSTOP);
            session();
            std::this_thread::sleep_for(1500ms);
            broker.child->send_signal(SIGCONT);
            break;
        case Start::Slow: {
            broker.hold();
            const auto since = Clock::now();
            session();
            std::this_thread::sleep_until(since + 5s);
            broker.let_go();
            break;
        }
    }
    std::this_thread::sleep_for(100ms);  // the other host idles

    // The seat's host: its session asks once, its viewer sees the lock screen and moves.
    quorvane::input::InputInjector seat(host_options(socket, seat_display));
    seat.set_target({0, 0, kWidth, kHeight});
    const auto asked = Clock::now();
    seat.connect_input_pipe_now();
    std::optional<Clock::time_point> served;
    std::thread watch([&] {
        if (wait_for([&] { return seat.pipe_connected(); }, 20s)) {
            served = Clock::now();
        }
    });
    std::this_thread::sleep_for(200ms);  // the viewer's first picture
    seat.set_screen(quorvane::input::InputScreen::BrokerScreen);
    for (int i = 0; i < kSeatEvents; ++i) {
        seat.inject_input(move(i));
        std::this_thread::sleep_for(10ms);
    }
    watch.join();
    Outcome outcome;
    outcome.wait_ms =
        served ? std::chrono::duration<double, std::milli>(*served - asked).count() : 20000;
    outcome.dropped = seat.dropped_for_other_display();
    return outcome;
}

struct Usage {
    double cpu_ms = 0;
    long wakeups = 0;
};

Usage usage_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
    };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// What a host costs over 10 s while `during` runs (the bench's own thread sleeps meanwhile).
template <class During>
Usage cost_over_ten_seconds(During during) {
    const Usage before = usage_now();
    during();
    const Usage after = usage_now();
    return {after.cpu_ms - before.cpu_ms, after.wakeups - before.wakeups};
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the broker's runtime folder is root's\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    quorvane::test::Xvfb seat_display(kWidth, kHeight);
    quorvane::test::Xvfb second_display(kWidth, kHeight);
    if (!seat_display.ok() || !second_display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    for (const Start start : {Start::Busy, Start::Stopped, Start::Slow}) {
        if (rounds == 0) {
            break;
        }
        for (const bool sees_unit : {false, true}) {
            double longest = 0;
            uint64_t dropped = 0;
            int served_within_1s = 0;
            for (int i = 0; i < rounds; ++i) {
                const auto outcome =
                    round(start, sees_unit, seat_display.display(), second_display.display());
                if (!outcome) {
                    return 1;
                }
                longest = std::max(longest, outcome->wait_ms);
                dropped += outcome->dropped;
                served_within_1s += outcome->wait_ms <= 1000 && outcome->dropped == 0;
            }
            const char* session = sees_unit ? "asks_3s" : "asks_once";
            std::printf("%s_%s_seat_host_wait_longest: %.1f ms\n", name_of(start), session,
                        longest);
            std::printf("%s_%s_seat_events_dropped: %llu of %d\n", name_of(start), session,
                        static_cast<unsigned long long>(dropped), kSeatEvents * rounds);
            std::printf("%s_%s_served_within_1s_none_dropped: %d of %d\n", name_of(start), session,
                        served_within_1s, rounds);
        }
    }

    // The watch's cost. Idle: a host that left the broker of another display and whose viewer
    // sends nothing has no answer to wait for.
    {
        Broker broker(seat_display.display());
        if (!wait_for([&] {
                return quorvane::os::InputPipeClient::connect(broker.socket(), 0).has_value();
            })) {
            return 1;
        }
        quorvane::input::InputInjector idle(
            host_options(broker.socket(), second_display.display()));
        wait_for([&] {
            idle.connect_input_pipe_now();
            return idle.other_display_broker_left();
        });
        const Usage cost = cost_over_ten_seconds([] { std::this_thread::sleep_for(10s); });
        std::printf("idle_host_wakeups_10s: %ld\n", cost.wakeups);
        std::printf("idle_host_cpu_10s: %.1f ms\n", cost.cpu_ms);
    }
    // A broker that never answers (it listens and takes nobody), the host's viewer moving 10
    // times a second: the host asks every 2 s and waits 1 s for each answer.
    {
        quorvane::test::TempDir dir;
        const std::string path = (dir.path() / "input.sock").string();
        const UniqueFd listener = quorvane::test::listen_without_taking(path);
        if (!listener) {
            return 1;
        }
        auto options = host_options(path, second_display.display());
        options.pipe_server_uid = ::geteuid();
        quorvane::input::InputInjector asking(std::move(options));
        const Usage cost = cost_over_ten_seconds([&] {
            for (int i = 0; i < 100; ++i) {
                asking.inject_input(move(i));
                std::this_thread::sleep_for(100ms);
            }
        });
        std::printf("unanswered_broker_host_wakeups_10s: %ld\n", cost.wakeups);
        std::printf("unanswered_broker_host_cpu_10s: %.1f ms\n", cost.cpu_ms);
    }
    return 0;
}
