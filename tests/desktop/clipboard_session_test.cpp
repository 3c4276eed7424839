// Plain-text clipboard sync between a real host and a real viewer session over QUIC, each on
// its own X display: a text copied on one display can be pasted on the other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/runtime/runtime.h"
#include "desktop/host/listener.h"
#include "desktop/viewer/reconnect.h"
#include "net/endpoint.h"
#include "os/x11/clipboard_x11.h"
#include "support/xvfb.h"

namespace quorvane::viewer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOneTime = "abc234";

// The window as the session sees it; the test ends it with its end marker.
class QuietWindow : public ViewerUi {
  public:
    void push_frame(ReceivedFrame) override {}
    void close(std::optional<std::string>) override {
        std::lock_guard lock(mutex);
        if (!closed) {
            closed = true;
            (void)end_report.send(EndReport{});
        }
    }
    void set_state(ViewerState, bool) override {}
    void set_monitors(std::vector<quorvane::proto::Monitor>) override {}
    asio::awaitable<Result<std::optional<std::string>>> ask_password() override {
        co_return std::optional<std::string>();
    }

    // Waits until the session has opened the window.
    bool wait_opened(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return opened_signal.wait_for(lock, limit, [&] { return opened; });
    }
    void end() {
        std::lock_guard lock(mutex);
        (void)window.send(std::nullopt);
    }

    std::mutex mutex;
    std::condition_variable opened_signal;
    bool opened = false;
    bool closed = false;
    WindowSender window;
    EndReportSender end_report;
};

bool eventually_reads(os::SystemClipboard& clipboard, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        const auto look = clipboard.read_text();
        if (look.state == os::ClipboardText::State::Text && look.text == text) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

os::X11ClipboardOptions on(const test::Xvfb& display) {
    os::X11ClipboardOptions options;
    options.display = display.display();
    return options;
}

TEST(ClipboardSession, TextsCopiedOnEitherDisplayArriveOnTheOther) {
    test::Xvfb host_display(640, 480);
    test::Xvfb viewer_display(320, 240);
    if (!host_display.ok() || !viewer_display.ok()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    ::setenv("DISPLAY", host_display.display().c_str(), 1);
    // The clipboards the host and the viewer sync, and another program on each display.
    // The clipboard workers that serve these two live until the process ends: so do they.
    auto& host_clipboard = *new os::X11Clipboard(on(host_display));
    auto& viewer_clipboard = *new os::X11Clipboard(on(viewer_display));
    os::X11Clipboard host_program(on(host_display));
    os::X11Clipboard viewer_program(on(viewer_display));
    for (auto* clipboard : {&host_clipboard, &viewer_clipboard, &host_program, &viewer_program}) {
        ASSERT_TRUE(clipboard->wait_connected(120s));
    }

    Runtime runtime{RuntimeFlavor::MultiThread, 4};
    host::HostStateOptions options;
    options.input.injector.use_pipe = false;
    auto state =
        host::create_host_state(kOneTime, {}, std::make_shared<quorvane::net::Supervision>(),
                                host::CaptureSettings{std::nullopt, 30}, options);
    auto services = std::make_shared<host::HostServices>(*host::system_host_services());
    services->clipboard = [&] { return &host_clipboard; };
    auto endpoint = *quorvane::net::open_host_endpoint(runtime.executor(), 0, false);
    const uint16_t port = endpoint->local_addr()->port();
    auto listener = runtime.spawn(host::listen_viewers(endpoint, state, services));

    auto window = std::make_shared<QuietWindow>();
    SessionSetup setup;
    setup.target.target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
    setup.password = kOneTime;
    setup.clipboard = [&] { return &viewer_clipboard; };
    setup.opener = [window](ViewerWindowParams, WindowSender sender) -> Result<OpenedViewer> {
        auto [tx, rx] = make_oneshot<EndReport>();
        std::lock_guard lock(window->mutex);
        window->window = std::move(sender);
        window->end_report = std::move(tx);
        window->opened = true;
        window->opened_signal.notify_all();
        return OpenedViewer{window, std::move(rx)};
    };

    bool to_viewer = false;
    bool to_host = false;
    std::thread user([&] {
        if (window->wait_opened(30s)) {
            // The viewer first: at the start of a session the viewer brings its clipboard
            // along, while what the host held before its end of the channel was up stays
            // at home. A copy that arrived on the host shows that its end is up.
            const std::string from_viewer = "Со зрителя — первый";
            to_host = viewer_program.write_text(from_viewer).has_value() &&
                      eventually_reads(host_program, from_viewer);
            const std::string from_host = "С хоста: «Привет», ёжик\nвторая строка";
            to_viewer = host_program.write_text(from_host).has_value() &&
                        eventually_reads(viewer_program, from_host);
        }
        window->end();
    });
    Status result = runtime.block_on(reconnect_session(std::move(setup)));
    user.join();
    EXPECT_TRUE(result) << result.error().full();
    EXPECT_TRUE(to_viewer);
    EXPECT_TRUE(to_host);
    quorvane::net::close_endpoint(*endpoint, "test over");
}

}  // namespace
}  // namespace quorvane::viewer
