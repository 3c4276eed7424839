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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>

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
    EXPECT_EQ(text.find("другая сторона не ответила"), std::string::npos) << text;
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

// How sharp the viewer shows the host's screen: the whole, the upper and the lower half.
struct Sharpness {
    double whole = 0;
    double top = 0;
    double bottom = 0;
    bool sharp() const { return whole >= 40.0 && top >= 40.0 && bottom >= 40.0; }
};

// A host showing a window of text on a screen of 1600x900, at the rate it chooses itself or at a
// set bitrate (a slow link's), and a viewer at original quality that decodes what it gets and
// looks every 100 ms how sharp it shows the screen.
class StillScreen : public ViewerSessionHost,
                    public ::testing::WithParamInterface<std::optional<uint32_t>> {
  protected:
    StillScreen() : ViewerSessionHost(1600, 900, 60, GetParam()) {}

    // What the viewer should see: the screen in the stream's colours.
    static os::Nv12Image stream_picture(const os::BgraImage& screen) {
        auto converter = os::VideoConverter::create(os::VideoConverter::Direction::BgraToNv12, 1600,
                                                    900, 1600, 900);
        EXPECT_TRUE(converter) << converter.error().full();
        os::Nv12Image source;
        source.resize(1600, 900);
        if (converter) {
            EXPECT_TRUE(converter->convert(screen, source.planes()));
        }
        return source;
    }

    // Runs a session until the viewer shows the screen sharp, or 20 s after the first picture;
    // then, when `jump` is given, calls it (a change of the whole screen) and runs until the
    // viewer shows the changed screen sharp, or 20 s after the change; otherwise runs until
    // the host has sent nothing for a second, or 30 s after the first picture. Gives how long
    // each took (nothing when it never came) and how sharp the viewer showed the screen last.
    struct Watched {
        std::optional<std::chrono::milliseconds> first;
        std::optional<std::chrono::milliseconds> after_jump;
        std::optional<std::chrono::milliseconds> quiet;
        Sharpness seen;
    };
    Watched watch_until_sharp(const std::function<void()>& jump = {}) {
        os::Nv12Image source = stream_picture(test::read_screen(xvfb.display()));
        auto decoder = os::create_h264_decoder();
        EXPECT_TRUE(decoder) << decoder.error().full();
        if (!decoder) {
            return {};
        }
        std::optional<std::chrono::steady_clock::time_point> first_at;
        std::chrono::steady_clock::time_point last_at;
        os::Nv12Image shown;
        std::condition_variable first_seen;
        // As in the viewer's window, frames are decoded and acknowledged away from the
        // session's network task, which only hands them over.
        std::mutex queue_mutex;
        std::condition_variable queued;
        std::deque<std::pair<uint64_t, std::vector<uint8_t>>> queue;
        bool queue_done = false;
        window->on_frame = [&](const ReceivedFrame& frame) {
            if (!first_at) {
                first_at = std::chrono::steady_clock::now();
                first_seen.notify_one();
            }
            last_at = std::chrono::steady_clock::now();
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
        const auto measure = [&](const os::Nv12Image& image) {
            return Sharpness{luma_psnr(image, source, 0, 900), luma_psnr(image, source, 0, 450),
                             luma_psnr(image, source, 450, 450)};
        };
        Watched watched;
        std::thread closer([&] {
            std::unique_lock lock(window->mutex);
            // A session that ends first (an error) closes the window itself.
            while (!first_at && !window->closed) {
                first_seen.wait_for(lock, 50ms);
            }
            if (window->closed) {
                return;
            }
            // Until sharp (or, with `quiet`, until the host sent nothing for a second), or the
            // viewer's patience is over.
            const auto until_sharp = [&](std::chrono::steady_clock::time_point from, bool quiet) {
                const auto end = from + (quiet ? 30s : 20s);
                while (std::chrono::steady_clock::now() < end) {
                    const bool done = !quiet || std::chrono::steady_clock::now() - last_at >= 1s;
                    if (done && shown.width == 1600u && shown.height == 900u) {
                        // Measured on a copy of the luma, so that the window goes on showing
                        // and acknowledging meanwhile, as a viewer's does: a slow measure must
                        // not look like a slow viewer to the host's rate control.
                        os::Nv12Image copy;
                        copy.resize(shown.width, shown.height);
                        std::memcpy(copy.y(), shown.y(), shown.y_stride * shown.height);
                        const auto looked = std::chrono::steady_clock::now();
                        lock.unlock();
                        const Sharpness measured = measure(copy);
                        lock.lock();
                        watched.seen = measured;
                        if (measured.sharp() || quiet) {
                            return std::optional(
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (quiet ? last_at : looked) - from));
                        }
                    }
                    lock.unlock();
                    std::this_thread::sleep_for(100ms);
                    lock.lock();
                }
                return std::optional<std::chrono::milliseconds>();
            };
            watched.first = until_sharp(*first_at, false);
            if (watched.first && !jump) {
                watched.quiet = until_sharp(*first_at, true);
            }
            if (watched.first && jump) {
                lock.unlock();
                jump();
                const auto jumped = std::chrono::steady_clock::now();
                os::Nv12Image changed = stream_picture(test::read_screen(xvfb.display()));
                lock.lock();
                source = std::move(changed);
                watched.after_jump = until_sharp(jumped, false);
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
        EXPECT_TRUE(result) << result.error().full();
        std::lock_guard lock(window->mutex);
        EXPECT_EQ(shown.width, 1600u);
        EXPECT_EQ(shown.height, 900u);
        const auto milliseconds = [](const std::optional<std::chrono::milliseconds>& time) {
            return time ? static_cast<long long>(time->count()) : -1LL;
        };
        std::printf("PSNR-Y: whole %.2f dB, top %.2f dB, bottom %.2f dB, sharp after %lld ms",
                    watched.seen.whole, watched.seen.top, watched.seen.bottom,
                    milliseconds(watched.first));
        if (jump) {
            std::printf(", after the jump %lld ms", milliseconds(watched.after_jump));
        } else {
            std::printf(", the last unit after %lld ms", milliseconds(watched.quiet));
        }
        std::printf("\n");
        return watched;
    }
};

// A window of text that does not move: the first picture is squeezed into the rate's buffer,
// and what it lacks arrives while the screen stays still, until the viewer shows the host's
// screen sharp, the lower half as the upper. How soon depends on the rate and on how many
// pictures the host can encode meanwhile (about 1 s at the host's own rate on an idle machine,
// about 3 s at 2 Mbit/s, 7 s at 0.5 Mbit/s, a slow link's rate): the time is printed for the
// record, and the bound is the viewer's patience. Then the host falls silent, and the viewer
// still shows the page sharp.
TEST_P(StillScreen, AStillWindowOfTextTurnsSharpOnTheViewerTopToBottom) {
    ASSERT_TRUE(test::draw_text_window(xvfb.display(), {100, 20, 1400, 860}));
    const Watched watched = watch_until_sharp();
    EXPECT_TRUE(watched.first) << "still not sharp 20 s after the first picture";
    EXPECT_TRUE(watched.quiet) << "still sending 30 s after the first picture";
    EXPECT_GE(watched.seen.whole, 40.0);
    EXPECT_GE(watched.seen.top, 40.0);
    EXPECT_GE(watched.seen.bottom, 40.0);
}

// Page Down on a sharp page: the whole window of text jumps a page and stays; the new page turns
// sharp as the first did, whatever the refreshes of the first left behind.
TEST_P(StillScreen, APageJumpOnASharpPageTurnsSharpAgain) {
    test::TextWindow text(xvfb.display(), {100, 20, 1400, 860});
    ASSERT_TRUE(text.ok());
    const uint32_t page = (860 - 48) / test::TextWindow::kLineHeight;
    const Watched watched = watch_until_sharp([&] { EXPECT_TRUE(text.show_from(page)); });
    ASSERT_TRUE(watched.first) << "the first page was not sharp 20 s after the first picture";
    EXPECT_TRUE(watched.after_jump) << "the next page was not sharp 20 s after the jump";
    EXPECT_GE(watched.seen.whole, 40.0);
    EXPECT_GE(watched.seen.top, 40.0);
    EXPECT_GE(watched.seen.bottom, 40.0);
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

// What changes on an otherwise idle desktop of text: how often, how, and the most units a
// second the viewer may get for it, the changes themselves and a bounded few more.
struct IdleChange {
    const char* name;
    std::chrono::milliseconds period;
    double most_units_per_second;
};
void PrintTo(const IdleChange& change, std::ostream* out) {
    *out << change.name;
}

class IdleDesktop : public ViewerSessionHost, public ::testing::WithParamInterface<IdleChange> {
  protected:
    IdleDesktop() : ViewerSessionHost(1920, 1080, 60) {}
};

// A screen of text at the host's own rate where only a caret (2x18) blinks every 530 ms, or an
// eight-character clock is redrawn every second. Once the page is sharp, every change reaches
// the viewer, and little more: each further unit is a whole picture encoded on the host and
// decoded and drawn on the viewer, and whole-picture refreshes after every blink or tick kept
// both busy for as long as the desktop stood idle. Counted over 60 s after 10 s to settle.
TEST_P(IdleDesktop, OnlyTheChangesAndABoundedFewUnitsReachTheViewer) {
    const IdleChange change = GetParam();
    test::TextWindow text(xvfb.display(), {100, 20, 1600, 1000});
    ASSERT_TRUE(text.ok());
    using SteadyClock = std::chrono::steady_clock;
    constexpr auto kSettle = 10s;
    constexpr auto kMeasured = 60s;

    std::optional<SteadyClock::time_point> first_at;
    std::vector<SteadyClock::time_point> arrived;
    std::condition_variable first_seen;
    window->on_frame = [&](const ReceivedFrame& frame) {
        const auto now = SteadyClock::now();
        if (!first_at) {
            first_at = now;
            first_seen.notify_all();
        }
        arrived.push_back(now);
        // Shown at once: acknowledged, as the viewer's window does.
        quorvane::proto::ViewerMessage ack =
            quorvane::proto::ViewerMessage::FrameAck{frame.header.seq};
        (void)window->window.send(std::move(ack));
    };
    // The changes, drawn by another client once the viewer shows the screen, until the window
    // closes; the viewer closes it once the time is over.
    std::vector<SteadyClock::time_point> changed_at;
    std::thread changer([&] {
        std::unique_lock lock(window->mutex);
        while (!first_at && !window->closed) {
            first_seen.wait_for(lock, 50ms);
        }
        if (window->closed) {
            return;
        }
        const auto end = *first_at + kSettle + kMeasured;
        auto next = SteadyClock::now();
        for (uint32_t n = 0; SteadyClock::now() < end; ++n) {
            lock.unlock();
            std::this_thread::sleep_until(next);
            next += change.period;
            const bool drawn = change.period < 1s
                                   ? text.fill({400, 400, 2, 18}, n % 2 == 0 ? 0x202020 : 0xffffff)
                                   : text.write({1480, 40, 100, 19},
                                                fmt::format("{:02}:{:02}:{:02}", 12 + n / 3600,
                                                            n / 60 % 60, n % 60));
            lock.lock();
            EXPECT_TRUE(drawn);
            changed_at.push_back(SteadyClock::now());
        }
        window->ended = true;
        (void)window->window.send(std::nullopt);
    });
    Status result = runtime.block_on(reconnect_session(setup(kOneTime)));
    changer.join();
    ASSERT_TRUE(result) << result.error().full();
    std::lock_guard lock(window->mutex);
    ASSERT_TRUE(first_at);
    const auto from = *first_at + kSettle;
    const auto to = from + kMeasured;
    const auto within = [&](const std::vector<SteadyClock::time_point>& times) {
        return std::count_if(times.begin(), times.end(),
                             [&](SteadyClock::time_point t) { return t >= from && t < to; });
    };
    const auto units = within(arrived);
    const auto changes = within(changed_at);
    const double per_second = double(units) / 60.0;
    std::printf("%s: %ld changes, %ld units, %.2f units/s\n", change.name, long(changes),
                long(units), per_second);
    EXPECT_LE(per_second, change.most_units_per_second);
    // Every change is shown (one at the window's either end may fall outside).
    EXPECT_GE(units, changes - 2);
}

INSTANTIATE_TEST_SUITE_P(Blinks, IdleDesktop,
                         ::testing::Values(IdleChange{"Caret", 530ms, 3.0},
                                           IdleChange{"Clock", 1000ms, 2.0}),
                         [](const ::testing::TestParamInfo<IdleChange>& idle) {
                             return std::string(idle.param.name);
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
