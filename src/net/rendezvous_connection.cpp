#include "net/rendezvous_connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_settings.h"
#include "common/guarded.h"
#include "common/log.h"
#include "common/runtime/select.h"
#include "common/runtime/timer_clock.h"
#include "common/system_error.h"
#include "common/test_overrides.h"
#include "net/connect.h"
#include "net/quic/errors.h"
#include "net/quic/tls.h"
#include "net/tunnel.h"

namespace quorvane::net {

namespace {

constexpr std::string_view kLogTarget = "quorvane_net";

// One connection attempt, and whether the server itself ended it (its close came back).
struct Attempt {
    Result<Connection> connection;
    bool ended_by_server = false;
};

asio::awaitable<Attempt> attempt(const SocketEndpoint& endpoint, SocketAddress server,
                                 std::string anchors_pem);

// The attempt, or nothing when `limit` came first.
asio::awaitable<std::optional<Attempt>> attempt_within(const SocketEndpoint& endpoint,
                                                       SocketAddress server,
                                                       const std::string& anchors_pem,
                                                       std::chrono::milliseconds limit) {
    auto outcome = co_await quorvane::select(attempt(endpoint, server, anchors_pem),
                                             quorvane::sleep_for(*endpoint.clock, limit));
    if (outcome.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(outcome));
}

// The CA file the user named in the settings file, or the CA text the system host's
// settings carry; set at start, read by every connection to an ID server.
struct UserAnchors {
    std::string file;
    std::string pem;
};

Guarded<UserAnchors>& user_anchors() {
    static Guarded<UserAnchors> anchors;
    return anchors;
}

// The DNS names the user wrote for ID servers, by the address they resolved to; a few
// servers at most, the oldest forgotten first.
constexpr size_t kRememberedNames = 16;

Guarded<std::deque<std::pair<asio::ip::address, std::string>>>& written_names() {
    static Guarded<std::deque<std::pair<asio::ip::address, std::string>>> names;
    return names;
}

asio::ip::address plain_address(const SocketAddress& server) {
    const auto address = server.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// What the server's certificate may be issued for: the name the user wrote for it, its
// address, or the name every host's certificate carries.
std::vector<std::string> accepted_names(const SocketAddress& server) {
    const auto address = plain_address(server);
    std::vector<std::string> names;
    const auto written = written_names().lock();
    for (const auto& [at, name] : *written) {
        if (at == address && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    names.push_back(address.to_string());
    names.emplace_back(kServerName);
    return names;
}

Error certificate_refused(const SocketAddress& server, std::string_view reason) {
    // The TLS library's own texts end their sentences with ". ": the full stop below is ours.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) {
        reason.remove_suffix(1);
    }
    return Error(fmt::format("сертификат ID-сервера {} не принят: {}. Сертификат своего "
                             "ID-сервера должен выдать центр сертификации из файла, названного в "
                             "ключе server_ca файла настроек quorvane.conf, на имя или адрес, "
                             "которым сервер записан в server, или на имя quorvane",
                             server, reason),
                 quic::kCertificateRefused);
}

// A refusal for the name once the handshake is done; nothing when the certificate names one
// of the accepted names.
std::optional<Error> check_certificate_name(const Connection& connection,
                                            const SocketAddress& server) {
    const auto names = accepted_names(server);
    const auto certificate = connection.peer_certificate();
    if (certificate) {
        for (const std::string& name : names) {
            if (quic::certificate_is_for(*certificate, name)) {
                return std::nullopt;
            }
        }
    }
    return certificate_refused(server, fmt::format("он выдан не для {}", fmt::join(names, ", ")));
}

// The file's text, nothing when it does not exist, or the error of reading it.
Result<std::optional<std::string>> read_anchors_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        return failf("не удалось прочитать {}: {}", path, quorvane::os_error_text(error));
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

void set_user_rv_anchors_file(std::string path) {
    user_anchors().lock()->file = std::move(path);
}

void set_user_rv_anchors_pem(std::string pem) {
    user_anchors().lock()->pem = std::move(pem);
}

Result<std::string> user_rv_anchors() {
    const UserAnchors named = *user_anchors().lock();
    if (named.file.empty()) {
        return named.pem;
    }
    auto own = QV_TRY(read_anchors_file(named.file));
    if (!own) {
        return failf(
            "нет файла {}, названного в ключе server_ca файла настроек quorvane.conf: укажите "
            "там путь к сертификату (PEM) центра сертификации своего ID-сервера или уберите "
            "ключ",
            named.file);
    }
    return std::move(*own);
}

void remember_server_name(const SocketAddress& address, std::string name) {
    auto names = written_names().lock();
    const std::pair entry{plain_address(address), std::move(name)};
    if (std::find(names->begin(), names->end(), entry) != names->end()) {
        return;
    }
    names->push_back(entry);
    if (names->size() > kRememberedNames) {
        names->pop_front();
    }
}

void forget_server_names() {
    written_names().lock()->clear();
}

Result<std::string> rendezvous_anchors() {
    std::string path = quorvane::build::kRvAnchorsFile;
    if (quorvane::test_overrides_active()) {
        if (const char* test_path = std::getenv("QUORVANE_TEST_RV_ANCHORS");
            test_path && *test_path) {
            path = test_path;
        }
    }
    auto anchors = QV_TRY(read_anchors_file(path));
    const std::string own = QV_TRY(user_rv_anchors());
    if (!own.empty()) {
        // The built-in servers stay trusted beside the user's own; without the system's
        // bundle only the user's server can be checked.
        return anchors.value_or("") + "\n" + own;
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

namespace {

asio::awaitable<Attempt> attempt(const SocketEndpoint& endpoint, SocketAddress server,
                                 std::string anchors_pem) {
    auto crypto = client_crypto_config({std::string(kRendezvousAlpn)}, std::move(anchors_pem));
    if (!crypto) {
        co_return Attempt{fail(std::move(crypto).error())};
    }
    const ClientConfig config{std::move(*crypto), rendezvous_transport_config()};
    auto connecting = endpoint_connect(endpoint.endpoint, config, server);
    if (!connecting) {
        co_return Attempt{fail(std::move(connecting).error())};
    }
    auto connection = co_await connecting->established();
    if (!connection) {
        if (const std::string* reason = connection.error().text_of(quic::kCertificateRefused)) {
            co_return Attempt{fail(certificate_refused(server, *reason))};
        }
        co_return Attempt{std::move(connection), connecting->ended_by_peer()};
    }
    if (auto refused = check_certificate_name(*connection, server)) {
        connection->close(0, "");
        co_return Attempt{fail(std::move(*refused))};
    }
    co_return Attempt{std::move(connection)};
}

}  // namespace

asio::awaitable<Result<Connection>> connect_server_quic(const SocketEndpoint& endpoint,
                                                        SocketAddress server,
                                                        std::string anchors_pem) {
    co_return (co_await attempt(endpoint, server, std::move(anchors_pem))).connection;
}

asio::awaitable<Result<Connection>> connect_server(const SocketEndpoint& endpoint,
                                                   SocketAddress server, std::string anchors_pem,
                                                   ServerConnectLimits limits) {
    // A certificate refused over UDP is what the user must hear of, whatever the tunnel
    // then meets.
    std::optional<Error> refused;
    if (!endpoint.tcp_only && !endpoint.socket->has_tunnel(server)) {
        auto over_udp = co_await attempt_within(endpoint, server, anchors_pem, limits.udp_attempt);
        // A server that stays silent is tried again every few seconds for as long as the host
        // runs: its silence is told when it begins, now and then while it lasts, and when it
        // ends.
        ServerSilence& silence = endpoint.notes->server_silence();
        if (!over_udp) {
            if (auto line = silence.unanswered(server); line && line->fell_silent) {
                quorvane::log_info(kLogTarget, "сервер {} не отвечает по UDP — пробую через TCP",
                                   server);
            } else if (line) {
                quorvane::log_info(kLogTarget,
                                   "сервер {} всё ещё не отвечает по UDP (попыток без ответа: {})",
                                   server, line->unanswered);
            }
        } else {
            // Only what came from the server shows that it answers: an attempt that ended here
            // (the endpoint closing as the program stops) tells nothing of it.
            const bool heard = over_udp->connection || over_udp->ended_by_server ||
                               over_udp->connection.error().is(quic::kCertificateRefused);
            if (auto unanswered = heard ? silence.answered(server) : std::nullopt) {
                quorvane::log_info(kLogTarget,
                                   "сервер {} снова отвечает по UDP (попыток без ответа: {})",
                                   server, *unanswered);
            }
            if (over_udp->connection) {
                co_return std::move(over_udp->connection);
            }
            const Error& error = over_udp->connection.error();
            quorvane::log_debug(kLogTarget, "UDP до {}: {}", server, error.full());
            if (error.is(quic::kCertificateRefused)) {
                refused = error;
            } else if (over_udp->ended_by_server) {
                // Its answer came over UDP, so UDP gets through: a tunnel would only carry the
                // same answer, and stay.
                co_return std::move(over_udp->connection);
            }
        }
    }
    if (!endpoint.socket->has_tunnel(server)) {
        auto opened = co_await open_tunnel(endpoint.socket, server, limits.tunnel_connect,
                                           *endpoint.clock, *endpoint.dialer);
        if (!opened) {
            co_return fail(refused ? std::move(*refused) : std::move(opened).error());
        }
    }
    const auto mark = endpoint.socket->tunnel_mark(server);
    auto through_tunnel =
        co_await attempt_within(endpoint, server, anchors_pem, limits.tunnel_attempt);
    if (!through_tunnel) {
        // A tunnel that brought nothing back during a whole attempt leads nowhere: the server
        // behind it is gone or never answers through it. It ends, so that the next connection
        // tries UDP again and opens a new tunnel where it still needs one.
        if (mark && endpoint.socket->end_quiet_tunnel(server, *mark)) {
            quorvane::log_debug(kLogTarget, "туннель до {} ничего не принёс: закрыт", server);
        }
        co_return fail(refused ? std::move(*refused)
                               : Error(fmt::format("сервер {} не отвечает", server)));
    }
    if (!through_tunnel->connection && refused) {
        co_return fail(std::move(*refused));
    }
    co_return std::move(through_tunnel->connection);
}

}  // namespace quorvane::net
