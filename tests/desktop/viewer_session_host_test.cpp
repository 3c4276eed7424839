// A viewer session against a real host in this process (listener, sessions, capture on
// Xvfb): connection by address, frames into the window, the report line, refused passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/runtime/runtime.h"
#include "desktop/host/listener.h"
#include "desktop/viewer/reconnect.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "net/session_errors.h"
#include "os/ffmpeg/decoder_h264.h"
#include "os/ffmpeg/video_converter.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x11/text_window.h"
#include "support/xvfb.h"

namespace quorvane::viewer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOneTime = "abc234";

// The window as the session sees it: records what it is given and ends (with its end
// marker) once `enough` says so.
class FakeWindow : public ViewerUi {
  public:
    void push_frame(ReceivedFrame frame) override {
        std::lock_guard lock(mutex);
        if (on_frame) {
            on_frame(frame);
        }
        frames.push_back(std::move(frame.header));
        check_end_locked();
    }
    void close(std::optional<std::string> reason) override {
        std::lock_guard lock(mutex);
        if (!closed) {
            closed = true;
            close_reason = std::move(reason);
            (void)end_report.send(EndReport{});
        }
    }
    void set_state(ViewerState state, bool) override {
        std::lock_guard lock(mutex);
        states.push_back(std::move(state));
        check_end_locked();
    }
    void set_monitors(std::vector<quorvane::proto::Monitor>) override {}
    asio::awaitable<Result<std::optional<std::string>>> ask_password() override {
        std::optional<std::string> answer;
        {
            std::lock_guard lock(mutex);
            ++asks;
            if (on_ask) {
                answer = on_ask();
            }
        }
        co_return answer;
    }

    // Frames seen since the window's last `Session` state (or its opening).
    size_t sessions() const {
        size_t count = 1;
        for (const auto& state : states) {
            count += std::holds_alternative<ViewerState::Session>(state.value) ? 1 : 0;
        }
        return count;
    }
    void check_end_locked() {
        if (!ended && enough && enough(*this)) {
            ended = true;
            (void)window.send(std::nullopt);
        }
    }

    std::mutex mutex;
    std::vector<quorvane::proto::FrameHeader> frames;
    std::vector<ViewerState> states;
    bool closed = false;
    bool ended = false;
    std::optional<std::string> close_reason;
    int asks = 0;
    std::function<std::optional<std::string>()> on_ask;
    std::function<bool(const FakeWindow&)> enough;
    std::function<void(const ReceivedFrame&)> on_frame;  // called with `mutex` held
    WindowSender window;
    EndReportSender end_report;
};

class ViewerSessionHost : public ::testing::Test {
  protected:
    explicit ViewerSessionHost(int width = 1280, int height = 720, uint32_t fps = 30,
                               std::optional<uint32_t> bitrate = std::nullopt)
        : xvfb(width, height), fps_(fps), bitrate_(bitrate) {}

    void SetUp() override {
        if (!xvfb.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::setenv("COMPUTERNAME", "тестовый-хост", 1);
        host::HostStateOptions options;
        options.input.injector.use_pipe = false;
        state =
            host::create_host_state(kOneTime, {}, std::make_shared<quorvane::net::Supervision>(),
                                    host::CaptureSettings{bitrate_, fps_}, options);
        endpoint = *quorvane::net::open_host_endpoint(runtime.executor(), 0, false);
        port = endpoint->local_addr()->port();
        services = std::make_shared<host::HostServices>(*host::system_host_services());
        listener = runtime.spawn(host::listen_viewers(endpoint, state, services));
        report = std::tmpfile();
    }
    void TearDown() override {
        if (endpoint) {
            quorvane::net::close_endpoint(*endpoint, "test over");
        }
        if (report) {
            std::fclose(report);
        }
    }

    SessionSetup setup(std::string password) {
        SessionSetup setup;
        setup.target.target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
        setup.password = std::move(password);
        setup.report = true;
        setup.report_out = report;
        setup.opener = [this](ViewerWindowParams params,
                              WindowSender sender) -> Result<OpenedViewer> {
            ++opened;
            title = params.title;
            window->window = std::move(sender);
            auto [tx, rx] = make_oneshot<EndReport>();
            window->end_report = std::move(tx);
            return OpenedViewer{window, std::move(rx)};
        };
        return setup;
    }
    std::string report_text() {
        std::fflush(report);
        std::rewind(report);
        std::string text;
        char buffer[256];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, report)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }

    test::Xvfb xvfb;
    uint32_t fps_;
    std::optional<uint32_t> bitrate_;
    Runtime runtime{RuntimeFlavor::MultiThread, 4};
    std::shared_ptr<host::HostState> state;
    // Tests may change it before the first session starts.
    std::shared_ptr<host::HostServices> services;
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint;
    uint16_t port = 0;
    TaskHandle<Status> listener;
    std::FILE* report = nullptr;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    int opened = 0;
    std::string title;
};

TEST_F(ViewerSessionHost, ConnectsByAddressAndPushesFramesToTheWindow) {
    window->enough = [](const FakeWindow& w) { return w.frames.size() >= 2; };
    Status result = runtime.block_on(reconnect_session(setup(kOneTime)));
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(title, "Quorvane — тестовый-хост напрямую");
    EXPECT_EQ(report_text(), "connected\tтестовый-хост напрямую\n");
    std::lock_guard lock(window->mutex);
    ASSERT_GE(window->frames.size(), 2u);
    EXPECT_TRUE(window->frames[0].keyframe);
    EXPECT_EQ(window->frames[0].seq, 1u);
    EXPECT_EQ(window->frames[1].seq, 2u);
    EXPECT_TRUE(window->closed);
    EXPECT_EQ(window->close_reason, std::nullopt);
}

TEST_F(ViewerSessionHost, HostNameReachesReportAndTitleCleanedAndCut) {
    // A line break becomes a blank, other control characters go, 200 characters stay.
    std::string name = "evil\x1b]0;pwned\x07\nname";
    for (int i = 0; i < 300; ++i) {
        name += "я";
    }
    services->host_name = name;
    std::string shown = "evil]0;pwned name";
    for (size_t i = 0; i < 200 - 17; ++i) {
        shown += "я";
    }
    window->enough = [](const FakeWindow& w) { return !w.frames.empty(); };
    Status result = runtime.block_on(reconnect_session(setup(kOneTime)));
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(title, "Quorvane — " + shown + " напрямую");
    EXPECT_EQ(report_text(), "connected\t" + shown + " напрямую\n");
}

TEST_F(ViewerSessionHost, ASilentAddressDoesNotAnswerWhicheverTimeOutEndsTheDialFirst) {
    // Datagrams to this port are taken and never answered. The dial's deadline is made
    // longer than the handshake's own time-out, so the transport gives up first.
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    SessionSetup session = setup(kOneTime);
    session.target.target = silent.local_endpoint();
    session.timings.direct_connect = 30s;
    Status result = runtime.block_on(reconnect_session(std::move(session)));
    ASSERT_FALSE(result);
    const std::string text = result.error().full();
    const std::string address = quorvane::proto::socket_addr_text(silent.local_endpoint());
    EXPECT_NE(text.find(address +
                        " не отвечает (компьютер выключен, Quorvane не запущен или порт закрыт)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
    EXPECT_EQ(opened, 0);
}

TEST_F(ViewerSessionHost, WrongPasswordOnTheFirstConnectionEndsAtOnce) {
    Status result = runtime.block_on(reconnect_session(setup("wrong1")));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(quorvane::net::kPasswordRejected));
    EXPECT_EQ(result.error().message(), "Неверный пароль");
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(window->asks, 0);
    EXPECT_EQ(report_text(), "");
}

TEST_F(ViewerSessionHost, RefusedPasswordAfterALossAsksForANewOne) {
    // Once the first connection shows video the host restarts on the same port with a new
    // password; the prompt's answer (blanks removed) lets the session in again.
    std::mutex restart_mutex;
    std::condition_variable restart_wanted;
    bool restart = false;
    window->enough = [&](const FakeWindow& w) {
        if (w.frames.size() == 1) {
            std::lock_guard lock(restart_mutex);
            restart = true;
            restart_wanted.notify_one();
        }
        return w.sessions() >= 2 && w.frames.size() >= 2;
    };
    window->on_ask = [] { return std::optional<std::string>(" xyz 789\t"); };
    std::thread restarter([&] {
        std::unique_lock lock(restart_mutex);
        restart_wanted.wait(lock, [&] { return restart; });
        *state->one_time_password.write() = "xyz789";
        quorvane::net::close_endpoint(*endpoint, "restart");
        listener.abort();
        endpoint.reset();
        std::this_thread::sleep_for(300ms);
        endpoint = *quorvane::net::open_host_endpoint(runtime.executor(), port, false);
        listener =
            runtime.spawn(host::listen_viewers(endpoint, state, host::system_host_services()));
    });
    Status result = runtime.block_on(reconnect_session(setup(kOneTime)));
    restarter.join();
    ASSERT_TRUE(result) << result.error().full();
    std::lock_guard lock(window->mutex);
    EXPECT_EQ(window->asks, 1);
    std::vector<std::string> statuses;
    for (const auto& s : window->states) {
        if (const auto* status = std::get_if<ViewerState::Status>(&s.value)) {
            statuses.push_back(status->text);
        }
    }
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "Переподключение… попытка 1");
    EXPECT_EQ(statuses[statuses.size() - 2], "Ожидание нового пароля…");
    EXPECT_EQ(statuses.back(), "Проверка нового пароля…");
    EXPECT_EQ(opened, 1);
    // Reconnections write nothing more.
    EXPECT_EQ(report_text(), "connected\tтестовый-хост напрямую\n");
}

TEST_F(ViewerSessionHost, HostThatStaysAwayEndsTheSessionWhenTheRecoveryTimeIsOver) {
    // The recovery time is cut from two minutes; every other rule holds.
    std::mutex vanish_mutex;
    std::condition_variable vanish_wanted;
    bool vanish = false;
    window->enough = [&](const FakeWindow& w) {
        if (w.frames.size() == 1) {
            std::lock_guard lock(vanish_mutex);
            vanish = true;
            vanish_wanted.notify_one();
        }
        return false;
    };
    std::thread vanisher([&] {
        std::unique_lock lock(vanish_mutex);
        vanish_wanted.wait(lock, [&] { return vanish; });
        quorvane::net::close_endpoint(*endpoint, "gone");
        listener.abort();
        endpoint.reset();
    });
    SessionSetup session = setup(kOneTime);
    // The attempts after the loss are bounded by what is left of the recovery
    // time; the first connection keeps its own limit, however slow the machine.
    session.timings.recovery = 2500ms;
    const auto started = std::chrono::steady_clock::now();
    Status result = runtime.block_on(reconnect_session(std::move(session)));
    bool had_frame = false;
    {
        // A session that ended before its first frame leaves the vanisher
        // nothing to wait for.
        std::lock_guard lock(vanish_mutex);
        had_frame = std::exchange(vanish, true);
        vanish_wanted.notify_one();
    }
    vanisher.join();
    ASSERT_TRUE(had_frame) << (result ? std::string("ended cleanly") : result.error().full());
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const std::string text = result.error().full();
    EXPECT_TRUE(text.starts_with("Не удалось восстановить сеанс за 2 минуты: ")) << text;
    // The last attempt's own error is the cause: nothing answered, or its time ran out.
    EXPECT_TRUE(text.find("не отвечает") != std::string::npos ||
                text.ends_with("время восстановления соединения истекло"))
        << text;
    std::lock_guard lock(window->mutex);
    EXPECT_TRUE(window->closed);
    EXPECT_EQ(window->close_reason, text);
    EXPECT_EQ(window->asks, 0);
}

// PSNR of the luma rows [top, top + rows) of `shown` against `source`, in dB.
double luma_psnr(const os::Nv12Image& shown, const os::Nv12Image& source, uint32_t top,
                 uint32_t rows) {
    double error = 0;
    for (uint32_t y = top; y < top + rows; ++y) {
        const uint8_t* a = shown.y() + y * shown.y_stride;
        const uint8_t* b = source.y() + y * source.y_stride;
        for (uint32_t x = 0; x < source.width; ++x) {
            const int d = int(a[x]) - int(b[x]);
            error += d * d;
        }
    }
    const double mse = error / (double(source.width) * rows);
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A host showing a screen of 1600x900, at the rate it chooses itself or at a set bitrate (a
// slow link's).
class StillScreen : public ViewerSessionHost,
                    public ::testing::WithParamInterface<std::optional<uint32_t>> {
  protected:
    StillScreen() : ViewerSessionHost(1600, 900, 60, GetParam()) {}
};

// A window of text that does not move, the viewer at original quality: the first picture is
// squeezed into the rate's buffer, and what it lacks arrives while the screen stays still, until
// the viewer shows the host's screen sharp, the lower half as the upper. How soon depends on the
// rate and on how many pictures the host can encode meanwhile (about 1 s at the host's own rate
// on an idle machine, about 3 s at 2 Mbit/s, 9 s at 0.5 Mbit/s, a slow link's rate): the time
// is printed for the record, and the bound is the viewer's patience.
TEST_P(StillScreen, AStillWindowOfTextTurnsSharpOnTheViewerTopToBottom) {
    ASSERT_TRUE(test::draw_text_window(xvfb.display(), {100, 20, 1400, 860}));
    const os::BgraImage screen = test::read_screen(xvfb.display());
    ASSERT_EQ(screen.width, 1600u);
    ASSERT_EQ(screen.height, 900u);
    // What the viewer should see: the screen in the stream's colours.
    auto converter =
        os::VideoConverter::create(os::VideoConverter::Direction::BgraToNv12, 1600, 900, 1600, 900);
    ASSERT_TRUE(converter) << converter.error().full();
    os::Nv12Image source;
    source.resize(1600, 900);
    ASSERT_TRUE(converter->convert(screen, source.planes()));

    auto decoder = os::create_h264_decoder();
    ASSERT_TRUE(decoder) << decoder.error().full();
    std::optional<std::chrono::steady_clock::time_point> first_at;
    os::Nv12Image shown;
    std::condition_variable first_seen;
    // As in the viewer's window, frames are decoded and acknowledged away from the session's
    // network task, which only hands them over.
    std::mutex queue_mutex;
    std::condition_variable queued;
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> queue;
    bool queue_done = false;
    window->on_frame = [&](const ReceivedFrame& frame) {
        if (!first_at) {
            first_at = std::chrono::steady_clock::now();
            first_seen.notify_one();
        }
        std::lock_guard lock(queue_mutex);
        queue.emplace_back(frame.header.seq, frame.data);
        queued.notify_one();
    };
    std::thread decoding([&] {
        for (;;) {
            std::unique_lock lock(queue_mutex);
            queued.wait(lock, [&] { return queue_done || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            auto [seq, data] = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            std::vector<os::DecodedFrame> pictures;
            const bool decoded = bool(decoder->feed(data, seq, pictures));
            std::lock_guard window_lock(window->mutex);
            EXPECT_TRUE(decoded) << "frame " << seq;
            if (!pictures.empty()) {
                shown = std::move(pictures.back().image);
            }
            // Shown: acknowledged, as the viewer's window does.
            quorvane::proto::ViewerMessage ack = quorvane::proto::ViewerMessage::FrameAck{seq};
            (void)window->window.send(std::move(ack));
        }
    });
    struct Sharpness {
        double whole = 0;
        double top = 0;
        double bottom = 0;
        bool sharp() const { return whole >= 40.0 && top >= 40.0 && bottom >= 40.0; }
    };
    const auto measure = [&](const os::Nv12Image& image) {
        return Sharpness{luma_psnr(image, source, 0, 900), luma_psnr(image, source, 0, 450),
                         luma_psnr(image, source, 450, 450)};
    };
    // The viewer looks every 100 ms and closes once the picture is sharp, or 20 s after the
    // first picture, whatever came meanwhile.
    Sharpness seen;
    std::optional<std::chrono::steady_clock::duration> sharp_after;
    std::thread closer([&] {
        std::unique_lock lock(window->mutex);
        // A session that ends first (an error) closes the window itself.
        while (!first_at && !window->closed) {
            first_seen.wait_for(lock, 50ms);
        }
        if (window->closed) {
            return;
        }
        const auto end = *first_at + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (shown.width == 1600u && shown.height == 900u) {
                // Measured on a copy of the luma, so that the window goes on showing and
                // acknowledging meanwhile, as a viewer's does: a slow measure must not look
                // like a slow viewer to the host's rate control.
                os::Nv12Image copy;
                copy.resize(shown.width, shown.height);
                std::memcpy(copy.y(), shown.y(), shown.y_stride * shown.height);
                const auto looked = std::chrono::steady_clock::now();
                lock.unlock();
                const Sharpness measured = measure(copy);
                lock.lock();
                seen = measured;
                if (seen.sharp()) {
                    sharp_after = looked - *first_at;
                    break;
                }
            }
            lock.unlock();
            std::this_thread::sleep_for(100ms);
            lock.lock();
        }
        window->ended = true;
        (void)window->window.send(std::nullopt);
    });
    Status result = runtime.block_on(reconnect_session(setup(kOneTime)));
    closer.join();
    {
        std::lock_guard lock(queue_mutex);
        queue_done = true;
        queued.notify_one();
    }
    decoding.join();
    ASSERT_TRUE(result) << result.error().full();
    std::lock_guard lock(window->mutex);
    ASSERT_EQ(shown.width, 1600u);
    ASSERT_EQ(shown.height, 900u);
    std::printf(
        "PSNR-Y: whole %.2f dB, top %.2f dB, bottom %.2f dB, sharp after %lld ms\n", seen.whole,
        seen.top, seen.bottom,
        sharp_after
            ? static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*sharp_after).count())
            : -1LL);
    EXPECT_TRUE(sharp_after) << "still not sharp 20 s after the first picture";
    EXPECT_GE(seen.whole, 40.0);
    EXPECT_GE(seen.top, 40.0);
    EXPECT_GE(seen.bottom, 40.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, StillScreen,
                         ::testing::Values(std::nullopt, std::optional<uint32_t>(2000000),
                                           std::optional<uint32_t>(500000)),
                         [](const ::testing::TestParamInfo<std::optional<uint32_t>>& rate) {
                             if (!rate.param) {
                                 return "HostsOwnRate";
                             }
                             return *rate.param == 2000000 ? "TwoMegabits" : "HalfAMegabit";
                         });

TEST(ViewerSessionProgram, SessionChildReportsAnErrorLine) {
    test::TempDir home;
    const std::map<std::string, std::string> env = {
        {"HOME", (home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"QUORVANE_LOG", ""}};
    // Nothing listens on this port; the first connection fails before any window opens.
    auto run = test::run_quorvane({"session", "127.0.0.1:1"}, env);
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_TRUE(run.out.starts_with("error\t")) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    EXPECT_TRUE(run.out.ends_with("\n"));
    EXPECT_EQ(run.out.find("connected"), std::string::npos);
}

// A host of this process registered at a fake ID server; viewers find it by its ID.
class ViewerSessionById : public ViewerSessionHost {
  protected:
    void SetUp() override {
        ViewerSessionHost::SetUp();
        if (IsSkipped()) {
            return;
        }
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        std::ofstream(anchors_dir.path() / "id-servers.pem") << ca->pem;
        anchors_env = std::make_unique<test::ScopedEnv>(
            "QUORVANE_TEST_RV_ANCHORS", (anchors_dir.path() / "id-servers.pem").string());
        auto server = quorvane::net::test::FakeIdServer::start(runtime.executor(), *ca);
        ASSERT_TRUE(server) << server.error().full();
        id_server = std::move(*server);
        auto key = quorvane::net::load_device_key();
        ASSERT_TRUE(key);
        const quorvane::net::SocketAddress announced(asio::ip::address_v4::loopback(), port);
        auto registration = runtime.block_on(quorvane::net::rendezvous::rv_prove_registration(
            *endpoint, std::make_shared<const quorvane::net::DeviceKey>(std::move(*key)),
            id_server->udp_address(), {announced}));
        ASSERT_TRUE(registration) << registration.error().full();
        id = registration->id;
        registration_task = runtime.spawn(
            quorvane::net::rendezvous::run_server_connection(std::move(*registration), endpoint));
    }
    void TearDown() override {
        registration_task = {};
        ViewerSessionHost::TearDown();
    }

    SessionSetup setup_by_id() {
        SessionSetup session = setup(kOneTime);
        session.target.target = id;
        session.server = quorvane::proto::socket_addr_text(id_server->udp_address());
        return session;
    }

    test::TempDir anchors_dir;
    std::unique_ptr<test::ScopedEnv> anchors_env;
    std::unique_ptr<quorvane::net::test::FakeIdServer> id_server;
    uint64_t id = 0;
    TaskHandle<Error> registration_task;
};

TEST_F(ViewerSessionById, ReachesTheHostDirectlyByItsId) {
    window->enough = [](const FakeWindow& w) { return w.frames.size() >= 2; };
    Status result = runtime.block_on(reconnect_session(setup_by_id()));
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(title, "Quorvane — тестовый-хост напрямую");
    EXPECT_EQ(report_text(), "connected\tтестовый-хост напрямую\n");
    EXPECT_EQ(id_server->relayed(), 0u);
    std::lock_guard lock(window->mutex);
    EXPECT_GE(window->frames.size(), 2u);
}

TEST_F(ViewerSessionById, RelayOnlyGoesThroughTheServerAndNamesIt) {
    window->enough = [](const FakeWindow& w) { return w.frames.size() >= 2; };
    SessionSetup session = setup_by_id();
    session.options.relay_only = true;
    Status result = runtime.block_on(reconnect_session(std::move(session)));
    ASSERT_TRUE(result) << result.error().full();
    const std::string suffix =
        " через " + quorvane::proto::socket_addr_text(id_server->udp_address());
    EXPECT_EQ(title, "Quorvane — тестовый-хост" + suffix);
    EXPECT_EQ(report_text(), "connected\tтестовый-хост" + suffix + "\n");
    EXPECT_GT(id_server->relayed(), 0u);
    // The conversation with the server ended with the viewer.
    EXPECT_TRUE(quorvane::net::test::eventually([&] {
        const auto closed = id_server->closed();
        return std::any_of(closed.begin(), closed.end(), [](const auto& c) {
            return c.reason == "другая сторона завершила соединение (viewer stopped)";
        });
    }));
}

TEST(ViewerSessionProgram, AnIdTheServerDoesNotKnowEndsWithItsAnswer) {
    Runtime runtime{RuntimeFlavor::MultiThread, 2};
    test::TempDir home;
    auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
    ASSERT_TRUE(ca) << ca.error().full();
    std::ofstream(home.path() / "id-servers.pem") << ca->pem;
    auto server = quorvane::net::test::FakeIdServer::start(runtime.executor(), *ca);
    ASSERT_TRUE(server) << server.error().full();
    const std::map<std::string, std::string> env = {
        {"HOME", (home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"QUORVANE_LOG", ""},
        {"QUORVANE_TEST_RV_ANCHORS", (home.path() / "id-servers.pem").string()}};
    auto run = test::run_quorvane({"session", "123456789", "--server",
                                   quorvane::proto::socket_addr_text((*server)->udp_address())},
                                  env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "error\tкомпьютер не в сети\n");
    EXPECT_EQ((*server)
                  ->received(
                      quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::Connect>())
                  .size(),
              1u);
}

}  // namespace
}  // namespace quorvane::viewer
