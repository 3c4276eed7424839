/*
 * Wakes a saved computer by the road its profile selects: magic packets straight from this PC, the
 * profile's relay, or a helper found through the ID servers. The helper road signs one request,
 * asks up to eight servers for helpers at the same time, and tries the helpers one after another
 * until one returns a receipt that verifies. Its connections share one local endpoint, which is
 * closed when the search ends. The limits nest: query and attempt each cover a whole exchange with
 * a server, and the search limit covers them all.
 */
#include "net/wol/wake_client.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <asio/this_coro.hpp>

#include "common/hex.h"
#include "common/peer_text.h"
#include "common/random.h"
#include "common/runtime/channel.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timer_clock.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/wol/grant.h"
#include "net/wol/mac.h"
#include "net/wol/wake_messages.h"
#include "proto/frames.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::wol {
namespace {

using quorvane::fail;
using quorvane::Result;
using quorvane::proto::Helper;
using quorvane::proto::Request;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// Opens the signed proof bytes, so a signature over them cannot pass for one over a request, whose
// bytes begin with another label.
constexpr std::string_view kProofLabel = "quorvane/wake/connection/1";
// A TLS exporter gives both ends the same bytes only when label, length and context agree, so
// changing this text breaks the proof for the other side.
constexpr std::string_view kAutoWakeExporterLabel = "EXPORTER-quorvane-auto-wake-v1";

// Closes a connection of the search with "wake finished" however its owner ends.
class WakeConnection {
  public:
    // Starts empty, so the object can exist before a connection does; its destructor then has
    // nothing to close.
    WakeConnection() = default;
    // Copying is ruled out because each copy would close the connection when it ends.
    WakeConnection(const WakeConnection&) = delete;
    WakeConnection& operator=(const WakeConnection&) = delete;
    ~WakeConnection() {
        if (connection_) {
            connection_->close(0, kWakeFinishedReason);
        }
    }
    // Takes over the connection. Meant for one call per object: a second would replace the first
    // connection without the close in the destructor.
    void hold(Connection connection) { connection_ = std::move(connection); }
    // Valid only after hold(); reading the empty optional is undefined behaviour.
    const Connection& get() const { return *connection_; }

  private:
    std::optional<Connection> connection_;
};

// Runs `operation` for at most `limit`; `late` is the error when the limit passes first.
template <class T>
asio::awaitable<Result<T>> within(asio::awaitable<Result<T>> operation,
                                  std::chrono::milliseconds limit, std::string late) {
    auto waiting = quorvane::sleep_for(quorvane::system_timer_clock(), limit);
    auto outcome = co_await quorvane::select(std::move(operation), std::move(waiting));
    // Index 1 is the timer, the second argument of select. If the timer itself failed, its own
    // error goes out instead of `late`.
    if (outcome.index() == 1) {
        if (!std::get<1>(outcome)) {
            co_return fail(std::move(std::get<1>(outcome)).error());
        }
        co_return fail(std::move(late));
    }
    // The operation finished first, so its value or its own error passes through unchanged.
    co_return std::get<0>(std::move(outcome));
}

// Keeps the resolved address beside the helpers, because an attempt must go back to the very
// server that listed them.
struct HelperList {
    SocketAddress server;
    std::vector<Helper> helpers;
};

// Resolves the name, connects, asks one question on one stream and reads one answer. Each step
// that fails ends the query with that step's error.
asio::awaitable<Result<HelperList>> query_helpers(std::string server,
                                                  std::shared_ptr<SocketEndpoint> endpoint,
                                                  Request request, ServerConnectLimits limits) {
    auto resolving = rendezvous::resolve_server_addr(std::move(server));
    auto address = co_await std::move(resolving);
    if (!address) {
        co_return fail(std::move(address).error());
    }
    auto anchors = rendezvous_anchors();
    if (!anchors) {
        co_return fail(std::move(anchors).error());
    }
    auto connecting = connect_server(*endpoint, *address, std::move(*anchors), limits);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        co_return fail(std::move(connected).error());
    }
    // Declared before any further step, so each return below closes the connection with the "wake
    // finished" reason.
    WakeConnection connection;
    connection.hold(std::move(*connected));
    auto opening = connection.get().open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    // Carries just the target's key and the MAC; the signed request itself goes out later, in
    // attempt_helper.
    const RvClientMessage question =
        RvClientMessage::GetWakeHelpers{request.grant.target, request.mac};
    auto writing = quorvane::proto::write_rv_message(*stream, question);
    if (auto written = co_await std::move(writing); !written) {
        co_return fail(std::move(written).error());
    }
    auto reading = quorvane::proto::read_rv_message(*stream);
    auto answer = co_await std::move(reading);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    if (auto* helpers = std::get_if<RvServerMessage::WakeHelpers>(&answer->value)) {
        // Bounds the work one server can cause. Eight attempts at the default 7 s would take 56 s,
        // so the 35 s search limit can still end them early.
        if (helpers->helpers.size() > kMaxWakeHelpers) {
            helpers->helpers.resize(kMaxWakeHelpers);
        }
        co_return HelperList{*address, std::move(helpers->helpers)};
    }
    // The reason is text from the other side, so it passes through sanitize_peer_text before it
    // can reach the user.
    if (const auto* refused = std::get_if<RvServerMessage::Error>(&answer->value)) {
        co_return fail(sanitize_peer_text(refused->reason));
    }
    co_return fail("Обновите сервер Quorvane для автоматического пробуждения");
}

// One server's helper query, within its own limit.
asio::awaitable<Result<HelperList>> ask_wake_helpers(std::string server,
                                                     std::shared_ptr<SocketEndpoint> endpoint,
                                                     Request request, WakeClientLimits limits) {
    // One limit, 8 s by default, spans name resolution, connecting and the exchange together; the
    // connect limits apply inside it.
    auto querying =
        query_helpers(std::move(server), std::move(endpoint), std::move(request), limits.connect);
    co_return co_await within(std::move(querying), limits.query, "Сервер поиска не ответил");
}

// Connects anew to the listing server and asks it to pass the request to one helper. Success is
// the value true; a refusal, a bad receipt or a broken connection is an error, never false.
asio::awaitable<Result<bool>> attempt_helper(SocketAddress server, Helper helper,
                                             std::shared_ptr<SocketEndpoint> endpoint,
                                             Request request, std::shared_ptr<const DeviceKey> key,
                                             ServerConnectLimits limits) {
    auto anchors = rendezvous_anchors();
    if (!anchors) {
        co_return fail(std::move(anchors).error());
    }
    auto connecting = connect_server(*endpoint, server, std::move(*anchors), limits);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        co_return fail(std::move(connected).error());
    }
    WakeConnection connection;
    connection.hold(std::move(*connected));
    // The hash is the exporter's context, which ties the proof to this request as well as to this
    // connection. It must therefore be made after connecting and anew for each attempt.
    const auto hash = wake_request_hash(request);
    auto signed_bytes = auto_wake_proof_bytes(connection.get(), hash);
    if (!signed_bytes) {
        co_return fail(std::move(signed_bytes).error());
    }
    auto opening = connection.get().open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    // Signed with the same wake key as the request, so the proof can be checked against the viewer
    // key in the request's grant.
    const RvClientMessage wake =
        RvClientMessage::AutoWake{helper.id, request, sign_ed25519(*key, *signed_bytes)};
    auto writing = quorvane::proto::write_rv_message(*stream, wake);
    if (auto written = co_await std::move(writing); !written) {
        co_return fail(std::move(written).error());
    }
    auto reading = quorvane::proto::read_rv_message(*stream);
    auto answer = co_await std::move(reading);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    if (const auto* done = std::get_if<RvServerMessage::AutoWakeDone>(&answer->value)) {
        // The server's word alone is not enough: the receipt must name this request and carry the
        // signature of the key listed for this helper.
        if (auto verified = verify_receipt(request, done->receipt, helper.key); !verified) {
            co_return fail(std::move(verified).error());
        }
        co_return true;
    }
    if (const auto* refused = std::get_if<RvServerMessage::Error>(&answer->value)) {
        co_return fail(sanitize_peer_text(refused->reason));
    }
    co_return fail("Посредник не подтвердил отправку");
}

// One helper attempt, within its own limit.
asio::awaitable<Result<bool>> try_wake_helper(SocketAddress server, Helper helper,
                                              std::shared_ptr<SocketEndpoint> endpoint,
                                              Request request, std::shared_ptr<const DeviceKey> key,
                                              WakeClientLimits limits) {
    auto attempting = attempt_helper(server, std::move(helper), std::move(endpoint),
                                     std::move(request), std::move(key), limits.connect);
    co_return co_await within(std::move(attempting), limits.attempt, "Посредник не ответил");
}

// The search: every server's helpers as the answers come, each new helper tried in turn.
asio::awaitable<Result<std::string>> search_helpers(std::vector<std::string> servers,
                                                    std::shared_ptr<SocketEndpoint> endpoint,
                                                    Request request,
                                                    std::shared_ptr<const DeviceKey> key,
                                                    WakeClientLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    // Carries one result per server in order of arrival, so a slow server does not hold back the
    // helpers of a fast one.
    auto [sender, receiver] = quorvane::make_unbounded_channel<Result<HelperList>>();
    // Its size is also the number of answers the loop below waits for.
    std::vector<quorvane::TaskHandle<void>> queries;
    for (auto& server : servers) {
        // The lambda captures nothing on purpose: it is destroyed at the end of each round, while
        // its coroutine lives on. Parameters are kept in the coroutine's own frame, captures would
        // not be.
        auto forward =
            [](asio::awaitable<Result<HelperList>> asking,
               quorvane::UnboundedSender<Result<HelperList>> out) -> asio::awaitable<void> {
            (void)out.send(co_await std::move(asking));
        };
        queries.push_back(quorvane::spawn(
            executor,
            forward(ask_wake_helpers(std::move(server), endpoint, request, limits), sender)));
    }
    // Drops the search's own sender, so that the channel can end once the tasks have released
    // theirs; otherwise recv() could wait with nobody left to send.
    sender = {};
    // A helper counts as the same only with the same server address and id. Id 7 from two servers
    // gives two attempts, but two names resolving to one address give one.
    std::vector<std::pair<SocketAddress, uint64_t>> tried;
    // Holds the latest failure, whether from a server query or from a helper attempt.
    std::string last_error;
    bool listed = false;
    bool attempted = false;
    // Attempts run inside this loop, so answers that arrive during an attempt wait in the channel.
    for (size_t finished = 0; finished < queries.size(); ++finished) {
        auto receiving = receiver.recv();
        auto result = co_await std::move(receiving);
        if (!result) {
            break;
        }
        // One failing server does not end the search; its error is shown only if nothing better
        // follows.
        if (!*result) {
            last_error = result->error().message();
            continue;
        }
        listed = true;
        for (auto& helper : (*result)->helpers) {
            const auto pair = std::make_pair((*result)->server, helper.id);
            // Without a key of the right size no receipt could verify. Such an entry is skipped
            // before it counts as attempted, so a list of nothing else ends in the "no helper"
            // text.
            if (helper.key.size() != ed25519_public_key_size ||
                std::find(tried.begin(), tried.end(), pair) != tried.end()) {
                continue;
            }
            // Noted before the attempt, so a helper that fails is not tried again when it is
            // listed twice.
            tried.push_back(pair);
            attempted = true;
            auto trying =
                try_wake_helper((*result)->server, helper, endpoint, request, key, limits);
            auto tried_once = co_await std::move(trying);
            // Asks whether the attempt succeeded, not for the bool inside. The return leaves the
            // remaining answers unread.
            if (tried_once) {
                co_return std::string(
                    "Устройство в сети этого ПК подтвердило отправку. Ждём появления компьютера в "
                    "сети.");
            }
            last_error = tried_once.error().message();
        }
    }
    // Must come before the check of `listed`, which is also true whenever a helper was attempted.
    if (attempted) {
        co_return fail("Найденный посредник пока не смог отправить пакет: " + last_error);
    }
    // Some server answered, but no helper in any list could be tried.
    if (listed) {
        co_return fail(
            "В сети этого ПК нет доступного помощника. Оставьте там включённым другой Quorvane "
            "или Orange Pi. После обновления оба устройства должны побыть включёнными вместе "
            "около минуты.");
    }
    co_return fail("Не удалось связаться с серверами пробуждения: " + last_error);
}

}  // namespace

// The result is the 26 bytes of the label followed by the 32 exported bytes, 58 in all, with no
// separator or length. Whatever the exporter's error was, the caller gets one fixed text.
Result<std::vector<uint8_t>> auto_wake_proof_bytes(const Connection& connection,
                                                   std::span<const uint8_t> request_hash) {
    auto exported = connection.export_keying_material(kAutoWakeExporterLabel, 32, request_hash);
    if (!exported) {
        return fail("Нет ключа TLS");
    }
    std::vector<uint8_t> bytes(kProofLabel.begin(), kProofLabel.end());
    bytes.insert(bytes.end(), exported->begin(), exported->end());
    return bytes;
}

asio::awaitable<Result<std::string>> wake_through_helpers(Profile profile,
                                                          WakeClientLimits limits) {
    // The checks up to the server list need no network, so a profile that cannot work fails at
    // once with advice to the user.
    if (!profile.access.grant) {
        co_return fail(
            "Подключитесь к этому ПК один раз после обновления Quorvane: разрешение на "
            "пробуждение сохранится автоматически.");
    }
    // The key is stored as the hex text of a PKCS#8 document, hence the two steps with an error
    // each.
    const auto document = quorvane::decode_hex(profile.access.private_key);
    if (!document) {
        co_return fail("Подключитесь к ПК ещё раз, чтобы настроить пробуждение");
    }
    auto wake_key = DeviceKey::from_pkcs8(*document);
    if (!wake_key) {
        co_return fail("повреждён ключ устройства");
    }
    // parse_mac yields a packet, from which mac_of takes the address back. Rewriting it in
    // canonical form matters because the grant's MACs are compared as exact text.
    const auto packet = parse_mac(profile.mac);
    if (!packet) {
        co_return fail(packet.error());
    }
    const auto key = std::make_shared<const DeviceKey>(std::move(*wake_key));
    // Made once, with one time and one nonce, and used for every server and helper, so all
    // receipts are checked against the same hash.
    const Request request =
        sign_wake_request(*profile.access.grant, canonical_mac_text(mac_of(*packet)),
                          unix_now_seconds(), quorvane::random_u64(), *key);
    // Applies the request rules here first: a grant that fails its check, a MAC outside it or a
    // key other than the grant's viewer ends the wake before any server is contacted.
    if (auto verified = verify_wake_request(request); !verified) {
        co_return fail(std::move(verified).error());
    }
    if (profile.access.servers.empty()) {
        co_return fail("Не сохранены серверы: подключитесь к ПК ещё раз");
    }
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port.
    const SocketAddress any(asio::ip::address_v4::any(), 0);
    auto opened = open_endpoint(executor, any, std::nullopt);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    // Shared, because each query task holds its own reference to the endpoint.
    auto endpoint = std::make_shared<SocketEndpoint>(std::move(*opened));
    std::vector<std::string> servers = profile.access.servers;
    // The limit for helpers per list also serves as the limit for servers; those after the eighth
    // are not asked.
    if (servers.size() > kMaxWakeHelpers) {
        servers.resize(kMaxWakeHelpers);
    }
    auto searching = search_helpers(std::move(servers), endpoint, request, key, limits);
    // The text names the default of 35 seconds and stays the same under another limit, so change
    // both together.
    auto outcome = co_await within(std::move(searching), limits.search,
                                   "Пробуждение не подтверждено за 35 секунд. Повторите запрос.");
    // The outcome is kept first, so the endpoint is closed after success, failure and timeout
    // alike.
    close_endpoint(*endpoint, kWakeFinishedReason);
    co_return outcome;
}

asio::awaitable<Result<std::string>> wake_saved_computer(Profile profile, WakeClientLimits limits) {
    switch (effective_mode(profile)) {
        case WakeMode::Local: {
            // Success means only that the packets left this PC; nothing answers them, and the text
            // says so.
            const auto sent =
                send_magic_packet(profile.mac, profile.destination, asio::ip::address_v4::any());
            if (!sent) {
                co_return fail(sent.error());
            }
            co_return std::string(
                "Пакеты отправлены из вашей сети. Доставка на ПК пока не подтверждена.");
        }
        case WakeMode::Relay: {
            if (!profile.relay) {
                co_return fail("Посредник не настроен");
            }
            // Uses the relay limits alone; the search, query and attempt limits belong to the
            // helper road.
            auto relaying = wake_through_relay(std::move(profile), limits.relay);
            co_return co_await std::move(relaying);
        }
        // Leaves the switch for the helper road below; the other two cases return from within it.
        case WakeMode::Auto:
            break;
    }
    auto helping = wake_through_helpers(std::move(profile), limits);
    co_return co_await std::move(helping);
}

}  // namespace quorvane::net::wol
