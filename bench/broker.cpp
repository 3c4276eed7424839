// Input latency through the input broker against the host's direct XTest path, in one run on
// one private Xvfb: from the viewer's event to the X server's pointer being where the event
// put it. Needs root (the broker's runtime folder is root's); the folders hang under a
// temporary machine root.
#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/input/input_injector.h"
#include "os/input_local.h"
#include "os/linux/input_pipe_client.h"
#include "proto/input_pipe.h"
#include "support/desktop/run_binary.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using quorvane::proto::InputEvent;
using quorvane::proto::InputPipeMessage;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kEvents = 2000;

struct Pointer {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::pair<int, int> where() {
        auto* reply =
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
        std::pair<int, int> at{-1, -1};
        if (reply != nullptr) {
            at = {reply->root_x, reply->root_y};
            free(reply);
        }
        return at;
    }
};

// The median and 99th percentile of the time from `send(i)` until the pointer is at the
// place event i aims at, in microseconds.
template <class Send>
std::pair<double, double> latency(Pointer& pointer, Send send) {
    std::vector<double> samples;
    samples.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
        const uint16_t x = static_cast<uint16_t>(1000 + (i % 500) * 100);
        const int expected_x = static_cast<int>(int64_t{x} * kWidth / 65536);
        const auto start = Clock::now();
        send(InputEvent{InputEvent::MouseMove{x, 32768}});
        while (std::abs(pointer.where().first - expected_x) > 1) {
            if (Clock::now() - start > 5s) {
                break;
            }
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// The host's own injection into the display, noting when each pointer move reached it.
class TimedLocal final : public quorvane::os::LocalInput {
  public:
    TimedLocal(std::unique_ptr<quorvane::os::LocalInput> inner,
               std::vector<std::pair<uint16_t, Clock::time_point>>& reached)
        : inner_(std::move(inner)), reached_(reached) {}
    quorvane::Status inject(const InputEvent& event,
                            const quorvane::os::TargetRect& target) override {
        if (const auto* move = event.get<InputEvent::MouseMove>()) {
            reached_.emplace_back(move->x, Clock::now());
        }
        return inner_->inject(event, target);
    }

  private:
    std::unique_ptr<quorvane::os::LocalInput> inner_;
    std::vector<std::pair<uint16_t, Clock::time_point>>& reached_;
};

// A host's injector whose own injection notes when each pointer move reached the display,
// connected to the broker at `socket`.
std::unique_ptr<quorvane::input::InputInjector> connected_injector(
    const std::string& display, const std::string& socket,
    std::vector<std::pair<uint16_t, Clock::time_point>>& reached) {
    quorvane::input::InputInjectorOptions options;
    options.pipe_path = socket;
    options.pipe_server_uid = 0;
    options.open_local =
        [display, &reached]() -> quorvane::Result<std::unique_ptr<quorvane::os::LocalInput>> {
        auto xtest = QV_TRY(quorvane::os::open_xtest_input(display));
        return std::unique_ptr<quorvane::os::LocalInput>(new TimedLocal(std::move(xtest), reached));
    };
    options.local_display = display;
    auto injector = std::make_unique<quorvane::input::InputInjector>(std::move(options));
    injector->set_target({0, 0, kWidth, kHeight});
    for (auto waited = 0ms; !injector->connect_input_pipe() && waited < 60s; waited += 1ms) {
        std::this_thread::sleep_for(1ms);
    }
    return injector;
}

struct StalledFigures {
    double median_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    double longest_call_ms = 0;
    size_t lost = 0;
    // Carried out more than once by the host's own injection.
    size_t twice = 0;
};

// A host's injector connected to the broker, which is then stopped (SIGSTOP): a 125 Hz stream
// of pointer moves for four seconds (a reconnection attempt included), each timed from the
// injector's call until the host's own injection took it.
StalledFigures stalled_broker(const std::string& display, const std::string& socket, pid_t broker) {
    std::vector<std::pair<uint16_t, Clock::time_point>> reached;
    auto injector = connected_injector(display, socket, reached);
    auto& host = *injector;
    host.inject_input(InputEvent{InputEvent::MouseMove{100, 100}});
    std::this_thread::sleep_for(100ms);  // read by the running broker
    ::kill(broker, SIGSTOP);

    constexpr int kStalledEvents = 500;
    std::vector<Clock::time_point> sent;
    double longest_call = 0;
    auto next = Clock::now();
    for (int i = 0; i < kStalledEvents; ++i) {
        std::this_thread::sleep_until(next);
        next += 8ms;
        const auto call = Clock::now();
        sent.push_back(call);
        host.inject_input(InputEvent{InputEvent::MouseMove{static_cast<uint16_t>(1000 + i), 200}});
        longest_call = std::max(
            longest_call, std::chrono::duration<double, std::milli>(Clock::now() - call).count());
    }
    // Its watch over the broker ends with it: `reached` is read alone from here on.
    injector.reset();
    ::kill(broker, SIGCONT);

    StalledFigures figures;
    figures.longest_call_ms = longest_call;
    std::vector<double> delays;
    for (int i = 0; i < kStalledEvents; ++i) {
        const auto x = static_cast<uint16_t>(1000 + i);
        const auto found = std::find_if(reached.begin(), reached.end(),
                                        [x](const auto& entry) { return entry.first == x; });
        if (found == reached.end()) {
            ++figures.lost;
            continue;
        }
        if (std::count_if(reached.begin(), reached.end(),
                          [x](const auto& entry) { return entry.first == x; }) > 1) {
            ++figures.twice;
        }
        delays.push_back(
            std::chrono::duration<double, std::milli>(found->second - sent[static_cast<size_t>(i)])
                .count());
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        figures.median_ms = delays[delays.size() / 2];
        figures.p99_ms = delays[delays.size() * 99 / 100];
        figures.max_ms = delays.back();
    }
    return figures;
}

struct BurstFigures {
    double median_ms = 0;
    double p99_ms = 0;
    double longest_call_ms = 0;
    // Events the host carried out itself: the broker was given up for them.
    size_t by_host = 0;
};

// A host's injector connected to a broker that runs: 20 bursts of 300 pointer moves at once
// (more than the queue holds), each timed from its first call until the pointer is where the
// burst's last move put it.
BurstFigures bursts_to_live_broker(Pointer& pointer, const std::string& display,
                                   const std::string& socket) {
    std::vector<std::pair<uint16_t, Clock::time_point>> reached;
    auto injector = connected_injector(display, socket, reached);
    auto& host = *injector;
    constexpr int kBursts = 20;
    constexpr int kBurst = 300;
    std::vector<double> samples;
    double longest_call = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        const auto start = Clock::now();
        uint16_t x = 0;
        for (int i = 0; i < kBurst; ++i) {
            x = static_cast<uint16_t>(1000 + (burst % 2) * 30000 + i * 64);
            const auto call = Clock::now();
            host.inject_input(InputEvent{InputEvent::MouseMove{x, 32768}});
            longest_call =
                std::max(longest_call,
                         std::chrono::duration<double, std::milli>(Clock::now() - call).count());
        }
        const int expected_x = static_cast<int>(int64_t{x} * kWidth / 65536);
        while (std::abs(pointer.where().first - expected_x) > 1 && Clock::now() - start < 5s) {
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(20ms);
    }
    injector.reset();
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], longest_call,
            reached.size()};
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("broker latency: needs root\n");
        return 1;
    }
    quorvane::test::Xvfb xvfb(kWidth, kHeight);
    if (!xvfb.ok()) {
        std::printf("broker latency: no X display\n");
        return 1;
    }
    quorvane::test::TempDir root;
    Pointer pointer;
    pointer.connection = xcb_connect(xvfb.display().c_str(), nullptr);
    pointer.root = xcb_setup_roots_iterator(xcb_get_setup(pointer.connection)).data->root;

    auto direct = quorvane::os::open_xtest_input(xvfb.display());
    if (!direct) {
        std::printf("broker latency: %s\n", direct.error().full().c_str());
        return 1;
    }
    const quorvane::os::TargetRect monitor{0, 0, kWidth, kHeight};
    const auto [direct_median, direct_p99] =
        latency(pointer, [&](const InputEvent& event) { (void)(*direct)->inject(event, monitor); });

    quorvane::test::QuorvaneChild broker(
        {"broker", "--session-kind", "user", "--session-user", "0", "--session-group", "0"},
        {{"DISPLAY", xvfb.display()}, {"QUORVANE_TEST_MACHINE_ROOT", root.path().string()}});
    const auto socket = (root.path() / "run/quorvane/input.sock").string();
    std::optional<quorvane::os::InputPipeClient> client;
    for (auto waited = 0ms; !client && waited < 60s; waited += 20ms) {
        if (auto connected = quorvane::os::InputPipeClient::connect(socket, 0)) {
            client.emplace(std::move(*connected));
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (!client) {
        std::printf("broker latency: the broker did not answer\n");
        return 1;
    }
    (void)client->write_message(quorvane::proto::encode_input_pipe_message(
        {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}}));
    const auto [broker_median, broker_p99] = latency(pointer, [&](const InputEvent& event) {
        (void)client->write_message(
            quorvane::proto::encode_input_pipe_message({InputPipeMessage::Input{event}}));
    });

    std::printf("direct XTest pointer move, median: %.1f us\n", direct_median);
    std::printf("direct XTest pointer move, p99: %.1f us\n", direct_p99);
    std::printf("through the broker pointer move, median: %.1f us\n", broker_median);
    std::printf("through the broker pointer move, p99: %.1f us\n", broker_p99);
    std::printf("added by the broker, median: %.1f us\n", broker_median - direct_median);

    client.reset();
    const auto bursts = bursts_to_live_broker(pointer, xvfb.display(), socket);
    std::printf("bursts of 300 to a live broker, burst carried out, median: %.2f ms\n",
                bursts.median_ms);
    std::printf("bursts of 300 to a live broker, burst carried out, p99: %.2f ms\n", bursts.p99_ms);
    std::printf("bursts of 300 to a live broker, longest injector call: %.2f ms\n",
                bursts.longest_call_ms);
    std::printf("bursts of 300 to a live broker, events the host carried out itself: %zu\n",
                bursts.by_host);

    const auto stalled = stalled_broker(xvfb.display(), socket, broker.pid());
    std::printf("stopped broker, event to the host's own injection, median: %.2f ms\n",
                stalled.median_ms);
    std::printf("stopped broker, event to the host's own injection, p99: %.2f ms\n",
                stalled.p99_ms);
    std::printf("stopped broker, event to the host's own injection, max: %.2f ms\n",
                stalled.max_ms);
    std::printf("stopped broker, longest injector call: %.2f ms\n", stalled.longest_call_ms);
    std::printf("stopped broker, events lost: %zu\n", stalled.lost);
    std::printf("stopped broker, events carried out twice: %zu\n", stalled.twice);
    xcb_disconnect(pointer.connection);
    return 0;
}
