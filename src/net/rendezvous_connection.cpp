#include "net/rendezvous_connection.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "build_settings.h"
#include "common/guarded.h"
#include "common/log.h"
#include "common/runtime/select.h"
#include "common/runtime/timer_clock.h"
#include "common/test_overrides.h"
#include "net/connect.h"
#include "net/tunnel.h"

namespace quorvane::net {

namespace {

constexpr std::string_view kLogTarget = "quorvane_net";

// The attempt's result, or nothing when `limit` came first.
asio::awaitable<std::optional<Result<Connection>>> attempt_within(const SocketEndpoint& endpoint,
                                                                  SocketAddress server,
                                                                  const std::string& anchors_pem,
                                                                  std::chrono::milliseconds limit) {
    auto outcome = co_await quorvane::select(connect_server_quic(endpoint, server, anchors_pem),
                                             quorvane::sleep_for(*endpoint.clock, limit));
    if (outcome.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(outcome));
}

// The CA file the user named in the settings file; set once at start, read by every
// connection to an ID server.
Guarded<std::string>& user_anchors_file() {
    static Guarded<std::string> file;
    return file;
}

// The file's text, nothing when it does not exist, or the error of reading it.
Result<std::optional<std::string>> read_anchors_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        return failf("не удалось прочитать {}: {}", path, std::strerror(error));
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

void set_user_rv_anchors_file(std::string path) {
    *user_anchors_file().lock() = std::move(path);
}

Result<std::string> rendezvous_anchors() {
    std::string path = quorvane::build::kRvAnchorsFile;
    if (quorvane::test_overrides_active()) {
        if (const char* test_path = std::getenv("QUORVANE_TEST_RV_ANCHORS");
            test_path && *test_path) {
            path = test_path;
        }
    }
    const std::string user_path = *user_anchors_file().lock();
    auto anchors = QV_TRY(read_anchors_file(path));
    if (!user_path.empty()) {
        auto own = QV_TRY(read_anchors_file(user_path));
        if (!own) {
            return failf(
                "нет файла {}, названного в ключе server_ca файла настроек quorvane.conf: укажите "
                "там путь к сертификату (PEM) центра сертификации своего ID-сервера или уберите "
                "ключ",
                user_path);
        }
        // The built-in servers stay trusted beside the user's own; without the system's
        // bundle only the user's server can be checked.
        return anchors.value_or("") + "\n" + *own;
    }
    if (!anchors) {
        return failf(
            "нет файла {} с сертификатами для проверки ID-серверов: {} или укажите сертификат "
            "(PEM) центра сертификации своего ID-сервера в ключе server_ca файла настроек "
            "quorvane.conf",
            path,
            path == kSystemCaBundle ? "установите пакет ca-certificates" : "верните его на место");
    }
    return std::move(*anchors);
}

asio::awaitable<Result<Connection>> connect_server_quic(const SocketEndpoint& endpoint,
                                                        SocketAddress server,
                                                        std::string anchors_pem) {
    auto crypto = client_crypto_config({std::string(kRendezvousAlpn)}, std::move(anchors_pem));
    if (!crypto) {
        co_return fail(std::move(crypto).error());
    }
    const ClientConfig config{std::move(*crypto), rendezvous_transport_config()};
    auto connecting = endpoint_connect(endpoint.endpoint, config, server);
    if (!connecting) {
        co_return fail(std::move(connecting).error());
    }
    co_return co_await connecting->established();
}

asio::awaitable<Result<Connection>> connect_server(const SocketEndpoint& endpoint,
                                                   SocketAddress server, std::string anchors_pem,
                                                   ServerConnectLimits limits) {
    if (!endpoint.tcp_only && !endpoint.socket->has_tunnel(server)) {
        auto over_udp = co_await attempt_within(endpoint, server, anchors_pem, limits.udp_attempt);
        if (!over_udp) {
            quorvane::log_info(kLogTarget, "сервер {} не отвечает по UDP — пробую через TCP",
                               server);
        } else if (*over_udp) {
            co_return std::move(**over_udp);
        } else {
            quorvane::log_debug(kLogTarget, "UDP до {}: {}", server, over_udp->error().full());
        }
    }
    if (!endpoint.socket->has_tunnel(server)) {
        auto opened = co_await open_tunnel(endpoint.socket, server, limits.tunnel_connect,
                                           *endpoint.clock, *endpoint.dialer);
        if (!opened) {
            co_return fail(std::move(opened).error());
        }
    }
    auto through_tunnel =
        co_await attempt_within(endpoint, server, anchors_pem, limits.tunnel_attempt);
    if (!through_tunnel) {
        co_return failf("сервер {} не отвечает", server);
    }
    co_return std::move(*through_tunnel);
}

}  // namespace quorvane::net
