#include "desktop/viewer/connection.h"

#include <fmt/core.h>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/peer_text.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/audio/link.h"
#include "desktop/audio/session_audio.h"
#include "desktop/clipboard/clipboard_channel.h"
#include "desktop/host/connection_exporter.h"
#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/viewer/message_loops.h"
#include "desktop/viewer/session_end.h"
#include "desktop/viewer/video_reader.h"
#include "desktop/viewer/viewer_wake.h"
#include "net/auth.h"
#include "net/connect.h"
#include "net/rendezvous/locate_host.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/rendezvous/viewer_locate_settings.h"
#include "net/servers.h"
#include "net/session_errors.h"
#include "os/linux/known_folders.h"
#include "proto/frames.h"
#include "proto/quality_text.h"

namespace quorvane::viewer {
namespace {

constexpr std::string_view kTarget = "quorvane::viewer";
using quorvane::proto::ViewerMessage;
namespace feature = quorvane::proto::feature;

// The host connection with the way it was reached; by ID also the endpoint it was reached
// through and the conversation with the server that found it. Members are released in the
// reverse order: the link (closed with "viewer stopped"), the connection, then the endpoint
// with its tunnels.
struct ReachedHost {
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint;
    quorvane::net::Connection connection;
    net::rendezvous::RouteTarget route;
    std::optional<net::rendezvous::ServerLink> link;
};

asio::awaitable<Result<ReachedHost>> reach_by_address(const SessionContext& session) {
    const auto& address = session.target.addr();
    auto peer =
        co_await with_timeout(quorvane::net::connect_peer(address), session.timings.direct_connect);
    // The deadline and the handshake's own time-out (of the same length) both
    // mean that nothing answered: the text must not depend on which came first.
    if (!peer && peer.error().is(ErrorKind::Timeout)) {
        co_return failf("{} не отвечает (компьютер выключен, Quorvane не запущен или порт закрыт)",
                        quorvane::proto::socket_addr_text(address));
    }
    if (!peer) {
        co_return fail(std::move(peer).error());
    }
    co_return ReachedHost{
        std::make_shared<quorvane::net::SocketEndpoint>(std::move(peer->endpoint)),
        std::move(peer->connection),
        net::rendezvous::RouteTarget{net::rendezvous::RouteTarget::Direct{address}}, std::nullopt};
}

asio::awaitable<Result<ReachedHost>> reach_by_id(SessionContext& session) {
    auto executor = co_await asio::this_coro::executor;
    auto opened = quorvane::net::bind_endpoint(executor, false);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    opened->tcp_only = session.options.tcp_only;
    auto endpoint = std::make_shared<quorvane::net::SocketEndpoint>(std::move(*opened));
    auto resolving = quorvane::net::rendezvous::resolve_server_addr(session.server);
    auto server = co_await std::move(resolving);
    if (!server) {
        co_return fail(std::move(server).error());
    }
    auto settings = net::rendezvous::viewer_locate_settings(endpoint);
    if (!settings) {
        co_return fail(std::move(settings).error());
    }
    auto locating =
        net::rendezvous::locate_host(endpoint, *server, session.last_relay_server,
                                     session.target.id(), !session.options.relay_only, *settings);
    auto located = co_await std::move(locating);
    if (!located) {
        // The endpoint goes, with its tunnels, when this frame ends.
        co_return fail(std::move(located).error());
    }
    co_return ReachedHost{endpoint, std::move(located->connection), located->route,
                          std::move(located->link)};
}

asio::awaitable<Result<ReachedHost>> reach_host(SessionContext& session) {
    if (session.target.is_id()) {
        co_return co_await reach_by_id(session);
    }
    co_return co_await reach_by_address(session);
}

// " напрямую", or " через " and the server that relays the connection.
std::string route_suffix(const ReachedHost& reached) {
    if (reached.route.is_direct() || !reached.link) {
        return std::string(kDirectRouteSuffix);
    }
    return " через " + quorvane::proto::socket_addr_text(reached.link->server());
}

void report_connected(SessionContext& session, const std::string& text) {
    const std::optional<bool> report = std::exchange(session.report_once, std::nullopt);
    if (!report || !*report) {
        return;
    }
    const std::string line = "connected\t" + flatten_line_breaks(text) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), session.report_out);
    (void)std::fflush(session.report_out);
}

// The text a computer key is made of: the device ID's digits, or the address and port.
std::string target_text(const ConnectTarget& target) {
    if (target.is_id()) {
        return fmt::format("{}", target.id());
    }
    return quorvane::proto::socket_addr_text(target.addr());
}

// The per-user data folder: the session's own, else the user's settings folder.
Result<std::filesystem::path> session_data_folder(const SessionContext& session) {
    return session.data_folder ? Result<std::filesystem::path>(*session.data_folder)
                               : os::user_config_folder();
}

ViewerWake open_viewer_wake(const SessionContext& session) {
    Result<std::filesystem::path> folder = session_data_folder(session);
    return ViewerWake(quorvane::net::computer_key(session.server, target_text(session.target)),
                      std::move(folder));
}

// Asks for the host's adapters and for wake access with this viewer's wake key; trouble
// with the wake store is logged and the connection goes on.
asio::awaitable<Status> send_wake_setup(const SessionContext& session,
                                        quorvane::net::SendStream& control, uint32_t features,
                                        ViewerWake& wake, const ReachedHost& reached) {
    if (features & feature::kWakeAdapters) {
        const ViewerMessage ask{ViewerMessage::GetWakeAdapters{}};
        auto written = co_await quorvane::proto::write_viewer_message(control, ask);
        if (!written) {
            co_return written;
        }
    }
    if (features & feature::kWakeAccess) {
        // A connection by ID adds the server that found the host.
        std::vector<std::string> servers{session.server};
        if (reached.link) {
            servers.push_back(quorvane::proto::socket_addr_text(reached.link->server()));
        }
        auto key = wake.remember_access(servers);
        if (!key) {
            log_warn(kTarget, "Настроить пробуждение: {}", key.error().message());
            co_return Status{};
        }
        const ViewerMessage ask{ViewerMessage::GetWakeAccess{std::move(*key)}};
        co_return co_await quorvane::proto::write_viewer_message(control, ask);
    }
    co_return Status{};
}

// The clipboard's text as it is now, then the request to keep the clipboards in step.
asio::awaitable<Status> start_text_clipboard(quorvane::net::SendStream& control,
                                             TextClipboardSync& sync) {
    if (auto text = clipboard::poll_text_clipboard(sync.state, sync.clipboard)) {
        const ViewerMessage current{ViewerMessage::Clipboard{std::move(*text)}};
        auto written = co_await quorvane::proto::write_viewer_message(control, current);
        if (!written) {
            co_return written;
        }
    }
    const ViewerMessage on{ViewerMessage::ClipboardSync{true}};
    co_return co_await quorvane::proto::write_viewer_message(control, on);
}

// The set-up messages the host's features call for, then the sound choice.
asio::awaitable<Status> send_setup(SessionContext& session, quorvane::net::SendStream& control,
                                   uint32_t features, audio::AudioLinkCell& audio, ViewerWake& wake,
                                   TextClipboardSync* text_sync, const ReachedHost& reached) {
    if (features & feature::kMonitors) {
        const ViewerMessage ask{ViewerMessage::GetMonitors{}};
        auto written = co_await quorvane::proto::write_viewer_message(control, ask);
        if (!written) {
            co_return written;
        }
    }
    auto wake_written = co_await send_wake_setup(session, control, features, wake, reached);
    if (!wake_written) {
        co_return wake_written;
    }
    if (text_sync != nullptr) {
        auto started = co_await start_text_clipboard(control, *text_sync);
        if (!started) {
            co_return started;
        }
    }
    ViewerControl choice;
    {
        std::lock_guard lock(session.control->mutex);
        choice = session.control->value;
    }
    if (features & feature::kQuality) {
        const ViewerMessage quality{ViewerMessage::SetQuality{choice.quality}};
        auto written = co_await quorvane::proto::write_viewer_message(control, quality);
        if (!written) {
            co_return written;
        }
    } else {
        log_info(kTarget, "на удалённом компьютере старая версия — качество выбирает он сам");
    }
    if (features & feature::kAudio) {
        {
            auto link = audio.lock();
            audio::set_audio_choice(*link, choice.listen, choice.microphone);
        }
        const ViewerMessage sound{ViewerMessage::AudioControl{choice.listen, choice.microphone}};
        auto written = co_await quorvane::proto::write_viewer_message(control, sound);
        if (!written) {
            co_return written;
        }
    }
    co_return Status{};
}

// Opens the window on the first connection, retitles it on a later one.
Status show_session(SessionContext& session, const quorvane::proto::SessionInfo& info,
                    const std::string& route_suffix) {
    session.clock_offset->store(0);
    ViewerWindowParams params;
    params.title = fmt::format("Quorvane — {}{}", info.host_name, route_suffix);
    params.clock_offset = session.clock_offset;
    params.screen_width = info.width;
    params.screen_height = info.height;
    set_window_flags(params, info.features, session.options.view_only);
    if (auto folder = session_data_folder(session)) {
        params.thumbnail_path =
            thumbnails::thumbnail_path(*folder, session.server, target_text(session.target))
                .string();
    }
    {
        std::lock_guard lock(session.control->mutex);
        params.quality = session.control->value.quality;
    }
    if (session.window.ui) {
        session.window.ui->set_state(
            ViewerState{ViewerState::Session{params.title, info.width, info.height}},
            params.characters);
        return {};
    }
    WindowOpener opener = std::exchange(session.window.opener, nullptr);
    if (!opener) {
        return fail("окно просмотра уже было открыто");
    }
    auto opened = QV_TRY(opener(std::move(params), session.window_sender));
    session.window.ui = std::move(opened.ui);
    session.window.end_report = std::move(opened.end_report);
    return {};
}

// Closes the connection as the viewer leaves it; what the host's own close says of the end goes
// before `outcome` (see host_close_outcome).
Status close_connection(const quorvane::net::Connection& connection, Status outcome) {
    outcome = host_close_outcome(std::move(outcome), connection.peer_close_reason(),
                                 connection.peer_closed_without_error());
    connection.close(0, kViewerLeftReason);
    return outcome;
}

asio::awaitable<Status> run_connection(SessionContext& session, FirstFrame& first,
                                       const ReachedHost& reached) {
    const quorvane::net::Connection& connection = reached.connection;
    auto opened = co_await connection.open_bi();
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    quorvane::net::BiStream control = std::move(*opened);
    const host::ConnectionExporter exporter(connection);
    auto info = co_await with_timeout(
        quorvane::net::authenticate_viewer(exporter, control.send, control.recv, session.password),
        session.timings.password_exchange);
    if (!info) {
        co_return fail(std::move(info).error());
    }
    // The host's texts reach the log, the report line and the window title: made safe once.
    // A line break becomes a blank first, so a report stays one line with the words apart.
    info->host_name = sanitize_peer_text(flatten_line_breaks(info->host_name));
    info->encoder_name = sanitize_peer_text(flatten_line_breaks(info->encoder_name));
    log_info(kTarget, "подключено к {} {}: {}x{}, {}", info->host_name,
             net::rendezvous::describe_route_target(reached.route), info->width, info->height,
             info->encoder_name);
    const std::string suffix = route_suffix(reached);
    report_connected(session, info->host_name + suffix);

    auto video = co_await with_timeout(connection.accept_uni(), session.timings.video_stream);
    if (!video) {
        if (video.error().is(ErrorKind::Timeout)) {
            co_return fail("не пришло видео");
        }
        co_return fail(std::move(video).error());
    }

    // Fresh at every connection: the clipboard's own stream when the host serves one, else the
    // plain-text sync inside the session messages.
    std::optional<TextClipboardSync> text_sync;
    TaskHandle<void> clipboard_transport;
    if (auto* desktop = session.clipboard ? session.clipboard() : nullptr) {
        if ((info->features & feature::kRichClipboard) != 0) {
            // Awaited apart: g++ 12 destroys the temporaries of an expression with a co_await
            // twice, here the options' default.
            const auto executor = co_await asio::this_coro::executor;
            clipboard_transport = clipboard::spawn_clipboard_transport(
                executor, connection, clipboard::ClipboardSide::Viewer,
                clipboard::clipboard_service_for(*desktop));
        } else if ((info->features & feature::kTextClipboard) != 0) {
            text_sync.emplace(TextClipboardSync{*desktop, {}, session.window_sender});
        }
    }
    TextClipboardSync* sync = text_sync ? &*text_sync : nullptr;

    ViewerWake wake = open_viewer_wake(session);
    auto sound = audio::new_audio_link(false);
    auto setup = co_await send_setup(session, control.send, info->features, *sound.link, wake, sync,
                                     reached);
    if (!setup) {
        co_return setup;
    }
    QV_CO_TRY(show_session(session, *info, suffix));
    {
        std::lock_guard lock(session.control->mutex);
        while (true) {
            auto stale = session.connection_rx.try_recv();
            if (!stale || !*stale) {
                break;
            }
        }
        session.control->value.connected = true;
    }

    ViewerUi& ui = *session.window.ui;
    auto outcome = co_await select(
        read_video_stream(*video, ui, first),
        run_viewer_outgoing(control.send, session.connection_rx, *sound.link, sound.packets,
                            sound.reports, session.timings.ping_period),
        run_host_messages(control.recv, ui, *sound.link, session.clock_offset, wake,
                          session.timings.host_silence, sync));
    Status ended;
    switch (outcome.index()) {
        case 0:
            ended = fail(std::get<0>(std::move(outcome)));
            break;
        case 1:
            ended = std::get<1>(std::move(outcome));
            break;
        default:
            ended = fail(std::get<2>(std::move(outcome)));
            break;
    }
    // The close goes before the streams: the host then sees the viewer leave, not its
    // streams break off.
    co_return close_connection(connection, std::move(ended));
}

}  // namespace

std::string flatten_line_breaks(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

asio::awaitable<Status> connect_and_run(SessionContext& session, FirstFrame& first) {
    auto reached = co_await reach_host(session);
    if (!reached) {
        co_return fail(std::move(reached).error());
    }
    const LiveConnection::Held held = LiveConnection::hold(session.live, reached->connection);
    if (reached->route.is_direct()) {
        session.last_relay_server.reset();
    } else if (reached->link) {
        session.last_relay_server = reached->link->server();
    }
    Status outcome = co_await run_connection(session, first, *reached);
    co_return close_connection(reached->connection, std::move(outcome));
}

}  // namespace quorvane::viewer
