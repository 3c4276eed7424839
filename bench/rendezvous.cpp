// Reaching a host by ID through a fake ID server on loopback, against reaching it by
// address, in the same run: the time from the start of a viewer session to its first
// decoded frame, directly and relayed through the server. The host runs in this process on
// a private X display and is registered at the server as hosts are.
//
// Usage: bench_rendezvous [rounds]   (7 by default; the median of the rounds is printed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "desktop/host/listener.h"
#include "desktop/viewer/reconnect.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "os/ffmpeg/decoder_h264.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// Given both to the host state and to every viewer session, so the two always match.
constexpr const char* kPassword = "abc234";

// A window that decodes what it is given and ends the session at the first picture.
class DecodingWindow : public viewer::ViewerUi {
  public:
    explicit DecodingWindow(os::H264Decoder decoder) : decoder_(std::move(decoder)) {}

    // The session hands encoded frames in here. Each one goes through the decoder under the lock
    // until one yields a picture, and that moment is what first_frame_ms reads back through
    // decoded().
    void push_frame(viewer::ReceivedFrame frame) override {
        std::lock_guard lock(mutex_);
        // Once a picture is out, later frames are dropped undecoded, so the recorded time stays
        // that of the first one.
        if (decoded_) {
            return;
        }
        std::vector<os::DecodedFrame> pictures;
        // A feed can succeed without giving a picture yet. The session then simply goes on to the
        // next frame, as it does after a failed feed.
        if (decoder_.feed(frame.data, 0, pictures) && !pictures.empty()) {
            // Taken after decoding, so the decoder's work counts, and before the message that ends
            // the session, so the teardown does not.
            decoded_ = Clock::now();
            (void)window.send(std::nullopt);
        }
    }
    void close(std::optional<std::string>) override {
        std::lock_guard lock(mutex_);
        // The end report goes through a one-shot channel, so a repeated close must not send a
        // second one.
        if (!closed_) {
            closed_ = true;
            (void)end_report.send(viewer::EndReport{});
        }
    }
    void set_state(viewer::ViewerState, bool) override {}
    void set_monitors(std::vector<quorvane::proto::Monitor>) override {}
    // Answers with no password: the sessions carry theirs in the setup.
    asio::awaitable<Result<std::optional<std::string>>> ask_password() override {
        co_return std::optional<std::string>{};
    }

    std::optional<Clock::time_point> decoded() {
        std::lock_guard lock(mutex_);
        return decoded_;
    }

    // Both senders are empty until the opener in first_frame_ms fills them in. push_frame and
    // close rely on that having happened.
    viewer::WindowSender window;
    viewer::EndReportSender end_report;

  private:
    // Guards the decoder, the recorded time and the closed flag.
    std::mutex mutex_;
    os::H264Decoder decoder_;
    std::optional<Clock::time_point> decoded_;
    bool closed_ = false;
};

// Milliseconds from the start of one session to its first decoded frame.
std::optional<double> first_frame_ms(Runtime& runtime, viewer::SessionSetup setup) {
    // Created before the clock starts, so setting up the decoder is not part of the measured time.
    auto decoder = os::create_h264_decoder();
    if (!decoder) {
        std::fprintf(stderr, "no decoder: %s\n", decoder.error().full().c_str());
        return std::nullopt;
    }
    // Shared between the session and this function, which still needs the recorded time after the
    // session has ended.
    auto window = std::make_shared<DecodingWindow>(std::move(*decoder));
    setup.opener = [window](viewer::ViewerWindowParams,
                            viewer::WindowSender sender) -> Result<viewer::OpenedViewer> {
        // Both senders are put in place before the window is handed over, because the session may
        // push frames or close it from then on.
        window->window = std::move(sender);
        auto [tx, rx] = make_oneshot<viewer::EndReport>();
        window->end_report = std::move(tx);
        return viewer::OpenedViewer{window, std::move(rx)};
    };
    const auto started = Clock::now();
    // Blocks this thread until the session is over. The result is therefore the recorded time
    // minus the start, not the length of this call.
    Status result = runtime.block_on(viewer::reconnect_session(std::move(setup)));
    const auto decoded = window->decoded();
    // Both are checked because a session can end without an error and still never have shown a
    // picture.
    if (!result || !decoded) {
        std::fprintf(stderr, "session failed: %s\n",
                     result ? "no decoded frame" : result.error().full().c_str());
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*decoded - started).count();
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty. Seven values give
// index 3, the middle one; an even count gives the upper of the two middle ones, so four values
// give index 2.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, which is raised to 1 like any negative count.
    // At least one round thus runs, and median never gets an empty list.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    test::Xvfb xvfb(1280, 720);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    test::TempDir home;
    auto ca = quorvane::net::test::make_test_ca("Quorvane bench ID servers");
    if (!ca) {
        std::fprintf(stderr, "%s\n", ca.error().full().c_str());
        return 1;
    }
    // The temporary stream is closed at the end of this statement, so the certificate is written
    // out before the environment points to it.
    std::ofstream(home.path() / "id-servers.pem") << ca->pem;
    ::setenv("QUORVANE_TEST_RV_ANCHORS", (home.path() / "id-servers.pem").c_str(), 1);

    // Created after the environment is set, since changing it while other threads read it is a
    // data race.
    Runtime runtime(RuntimeFlavor::MultiThread, 4);
    host::HostStateOptions options;
    options.input.injector.use_pipe = false;
    auto state =
        host::create_host_state(kPassword, {}, std::make_shared<quorvane::net::Supervision>(),
                                host::CaptureSettings{std::nullopt, 30}, options);
    // This one endpoint serves the viewer listener, the registration and the lasting server
    // connection, so it is closed last.
    auto endpoint = quorvane::net::open_host_endpoint(runtime.executor(), 0, false);
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", endpoint.error().full().c_str());
        return 1;
    }
    // Read back from the open endpoint, as host_address below needs the real port.
    const uint16_t port = (*endpoint)->local_addr()->port();
    auto listener =
        runtime.spawn(host::listen_viewers(*endpoint, state, host::system_host_services()));

    auto server = quorvane::net::test::FakeIdServer::start(runtime.executor(), *ca);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().full().c_str());
        return 1;
    }
    auto key = quorvane::net::load_device_key();
    const quorvane::net::SocketAddress host_address(asio::ip::address_v4::loopback(), port);
    auto registration = runtime.block_on(quorvane::net::rendezvous::rv_prove_registration(
        **endpoint, std::make_shared<const quorvane::net::DeviceKey>(std::move(*key)),
        (*server)->udp_address(), {host_address}));
    if (!registration) {
        std::fprintf(stderr, "registration: %s\n", registration.error().full().c_str());
        return 1;
    }
    // Copied out now, because the registration is moved into the server connection next.
    const uint64_t id = registration->id;
    auto kept = runtime.spawn(
        quorvane::net::rendezvous::run_server_connection(std::move(*registration), *endpoint));

    // Builds a fresh setup for each run, as first_frame_ms consumes it. The kinds differ only in
    // the target and the relay flag; password, server and view-only mode are the same for all.
    auto session = [&](bool by_id, bool relay_only) {
        viewer::SessionSetup setup;
        setup.password = kPassword;
        setup.server = quorvane::proto::socket_addr_text((*server)->udp_address());
        setup.options.view_only = true;
        setup.options.relay_only = relay_only;
        if (by_id) {
            setup.target.target = id;
        } else {
            setup.target.target = host_address;
        }
        return setup;
    };
    std::vector<double> by_address;
    std::vector<double> by_id_direct;
    std::vector<double> by_id_relay;
    for (int round = 0; round < rounds; ++round) {
        // Alternated, so that a slow moment of the machine falls on every kind alike.
        auto address = first_frame_ms(runtime, session(false, false));
        auto direct = first_frame_ms(runtime, session(true, false));
        auto relay = first_frame_ms(runtime, session(true, true));
        // One failed session ends the whole run with an error, so no median is printed from an
        // incomplete set.
        if (!address || !direct || !relay) {
            return 1;
        }
        by_address.push_back(*address);
        by_id_direct.push_back(*direct);
        by_id_relay.push_back(*relay);
    }
    const double address_ms = median(by_address);
    const double direct_ms = median(by_id_direct);
    const double relay_ms = median(by_id_relay);
    std::printf("by_address_first_frame: %.1f ms\n", address_ms);
    std::printf("by_id_direct_first_frame: %.1f ms\n", direct_ms);
    std::printf("by_id_relay_first_frame: %.1f ms\n", relay_ms);
    // A ratio of the two medians, not a median of per-round ratios: 60 ms by ID against 50 ms by
    // address prints 1.20.
    std::printf("by_id_direct_ratio: %.2f x (goal 1.2 x or less)\n", direct_ms / address_ms);
    std::printf("by_id_relay_ratio: %.2f x\n", relay_ms / address_ms);
    // The handles of both spawned tasks are given up before the endpoint those tasks use is
    // closed.
    kept = {};
    listener = {};
    quorvane::net::close_endpoint(**endpoint, "bench over");
    return 0;
}
