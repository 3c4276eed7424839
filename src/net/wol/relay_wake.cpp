/*
 * Asks a relay to wake a PC and believes the answer only with proof that the relay holds the
 * shared key. wake_through_relay checks the profile, then races reach_relay against a timer;
 * reach_relay resolves, binds and connects, and converse exchanges one request and one answer on a
 * single stream. Both tags come from relay_auth_data and relay_tag, so they depend on the
 * connection, the MAC and the direction. The endpoint sits in a slot shared by the two outer
 * coroutines, so that it can be closed even when the timer wins.
 */
#include "net/wol/relay_wake.h"

#include <optional>
#include <variant>

#include <fmt/core.h>
#include <sodium.h>
#include <asio/this_coro.hpp>

#include "common/peer_text.h"
#include "common/runtime/select.h"
#include "common/runtime/timer_clock.h"
#include "net/endpoint.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/wol/mac.h"
#include "net/wol/wake_messages.h"
#include "proto/frames.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::wol {
namespace {

using quorvane::Error;
using quorvane::fail;
using quorvane::Result;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

constexpr std::string_view kRelayExporterLabel = "EXPORTER-quorvane-wake-v1";

// Going through the magic packet applies all the checks of parse_mac, so an all-zero or group
// address fails here as well.
Result<std::string> canonical_mac(std::string_view mac) {
    const MagicPacket packet = QV_TRY(parse_mac(mac));
    return canonical_mac_text(mac_of(packet));
}

// The conversation on an open connection: request, confirmation, its check.
asio::awaitable<Result<std::string>> converse(const Connection& connection, const Profile& profile,
                                              std::string mac) {
    auto opening = connection.open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    auto key = parse_relay_key(profile.relay->key);
    if (!key) {
        co_return fail(std::move(key).error());
    }
    // The false marks the request direction; verify_relay_sent builds its data with true for the
    // answer.
    auto data = relay_auth_data(connection, mac, false);
    if (!data) {
        co_return fail(std::move(data).error());
    }
    const RvClientMessage request = RvClientMessage::RelayWake{mac, relay_tag(*key, *data)};
    auto writing = quorvane::proto::write_rv_message(*stream, request);
    if (auto written = co_await std::move(writing); !written) {
        co_return fail(std::move(written).error());
    }
    // Ends the sending half after the single request; the answer still arrives on the receiving
    // half.
    auto finishing = stream->send.finish();
    if (auto finished = co_await std::move(finishing); !finished) {
        co_return fail(std::move(finished).error());
    }
    auto reading = quorvane::proto::read_rv_message(*stream);
    auto answer = co_await std::move(reading);
    if (!answer) {
        co_return fail(std::move(answer).error().context(
            "Нет подтверждения от посредника; проверьте его версию и настройки WOL"));
    }
    // The reason is text chosen by the other side, so it goes through sanitize_peer_text before
    // the user sees it.
    if (const auto* refused = std::get_if<RvServerMessage::Error>(&answer->value)) {
        co_return fail(sanitize_peer_text(refused->reason));
    }
    // Another kind of message leaves sent null and is taken as a relay that does not know this
    // request.
    const auto* sent = std::get_if<RvServerMessage::WakeSent>(&answer->value);
    if (sent == nullptr) {
        co_return fail("Посредник не поддерживает пробуждение: обновите quorvane-server");
    }
    // A WakeSent message alone proves nothing: without the relay key its sender cannot compute the
    // tag for this connection and MAC. The success text below must stay behind this check.
    if (auto verified = verify_relay_sent(connection, profile.relay->key, mac, sent->proof);
        !verified) {
        co_return fail(std::move(verified).error());
    }
    co_return fmt::format(
        "Посредник {} подтвердил отправку трёх пакетов в свою сеть. Подождите загрузки ПК; "
        "включение ещё не подтверждено.",
        profile.relay->server);
}

// Steps from resolving the relay's address to its checked confirmation; the endpoint is the
// caller's, so that it is released however this ends.
asio::awaitable<Result<std::string>> reach_relay(
    std::shared_ptr<std::optional<SocketEndpoint>> slot, Profile profile, std::string mac,
    ServerConnectLimits limits) {
    auto resolving = rendezvous::resolve_server_addr(profile.relay->server);
    auto address = co_await std::move(resolving);
    if (!address) {
        co_return fail(std::move(address).error());
    }
    auto executor = co_await asio::this_coro::executor;
    // The socket's address family has to match the resolved address, hence the IPv6 flag.
    auto bound = bind_endpoint(executor, address->address().is_v6());
    if (!bound) {
        co_return fail(std::move(bound).error());
    }
    // From here on the caller can reach the endpoint too, even if this coroutine is abandoned in
    // the middle of a wait.
    slot->emplace(std::move(*bound));
    auto anchors = rendezvous_anchors();
    if (!anchors) {
        co_return fail(std::move(anchors).error());
    }
    auto connecting = connect_server(**slot, *address, std::move(*anchors), limits);
    auto connection = co_await std::move(connecting);
    if (!connection) {
        co_return fail(std::move(connection).error().context("Посредник не отвечает"));
    }
    // converse takes the connection and the profile by reference; both live in this coroutine's
    // frame until the wait below ends.
    auto conversing = converse(*connection, profile, std::move(mac));
    auto result = co_await std::move(conversing);
    // Runs for a failed conversation as well as a successful one. The earlier returns skip it and
    // leave the endpoint to wake_through_relay.
    connection->close(0, kWakeFinishedReason);
    close_endpoint(**slot, kWakeFinishedReason);
    co_return result;
}

}  // namespace

Result<std::vector<uint8_t>> relay_auth_data(const Connection& connection, std::string_view mac,
                                             bool sent) {
    // Both ends must feed identical bytes into the tag, so separators and letter case are removed
    // first: AA-BB-CC-DD-EE-01 and aabbccddee01 give the same data.
    const std::string canonical = QV_TRY(canonical_mac(mac));
    const std::span<const uint8_t> context(reinterpret_cast<const uint8_t*>(canonical.data()),
                                           canonical.size());
    auto exported = connection.export_keying_material(kRelayExporterLabel, 32, context);
    if (!exported) {
        return fail("Нет ключа защищённого соединения");
    }
    // Different prefixes keep the directions apart, so a request tag sent back is no valid
    // confirmation. With 32 exported bytes and 12 MAC digits, a request makes 15 + 32 + 12 = 59
    // bytes and a confirmation 12 + 32 + 12 = 56.
    const std::string_view prefix = sent ? "wake-sent-v1" : "wake-request-v1";
    std::vector<uint8_t> data(prefix.begin(), prefix.end());
    data.insert(data.end(), exported->begin(), exported->end());
    data.insert(data.end(), canonical.begin(), canonical.end());
    return data;
}

std::vector<uint8_t> relay_tag(const RelayKey& key, std::span<const uint8_t> data) {
    std::vector<uint8_t> tag(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    crypto_auth_hmacsha256_final(&state, tag.data());
    // The state is derived from the key, so it is wiped before the stack is reused; an ordinary
    // memset on a variable about to die may be optimised away.
    sodium_memzero(&state, sizeof state);
    return tag;
}

// Computes the tag the relay should have sent and compares. A wrong key, another MAC or another
// connection all end in the same error text, since the tag cannot tell them apart.
quorvane::Status verify_relay_sent(const Connection& connection, std::string_view key,
                                   std::string_view mac, std::span<const uint8_t> proof) {
    const RelayKey parsed = QV_TRY(parse_relay_key(key));
    const auto data = QV_TRY(relay_auth_data(connection, mac, true));
    const auto expected = relay_tag(parsed, data);
    if (!same_bytes(proof, expected)) {
        return fail("Неверный ключ или MAC для этого посредника");
    }
    return {};
}

asio::awaitable<Result<std::string>> wake_through_relay(Profile profile, RelayWakeLimits limits) {
    // The profile must name a relay: profile.relay is dereferenced without a test. Bad settings
    // are reported here, before any network work.
    if (auto checked = check_relay_settings(*profile.relay); !checked) {
        co_return fail(std::move(checked).error());
    }
    auto mac = canonical_mac(profile.mac);
    if (!mac) {
        co_return fail(std::move(mac).error());
    }
    // Shared ownership keeps the slot valid for both this coroutine and reach_relay, whichever
    // ends first.
    auto slot = std::make_shared<std::optional<SocketEndpoint>>();
    auto reaching = reach_relay(slot, std::move(profile), std::move(*mac), limits.connect);
    auto waiting = quorvane::sleep_for(quorvane::system_timer_clock(), limits.whole);
    // Index 0 is the relay's result and index 1 the timer, in the order of the arguments.
    auto outcome = co_await quorvane::select(std::move(reaching), std::move(waiting));
    // Done before looking at the outcome, so it covers success, failure and timeout alike. The
    // slot is still empty if resolving or binding did not complete.
    if (*slot) {
        (*slot)->socket->close_tunnels();
    }
    if (outcome.index() == 1) {
        // The timer itself may fail; that error is passed on and not shown as a timeout.
        if (!std::get<1>(outcome)) {
            co_return fail(std::move(std::get<1>(outcome)).error());
        }
        // The 15 seconds in the text repeat the default of RelayWakeLimits::whole, so the two must
        // change together.
        co_return fail(
            "Посредник не подтвердил отправку за 15 секунд. Проверьте связь и повторите запрос.");
    }
    co_return std::get<0>(std::move(outcome));
}

}  // namespace quorvane::net::wol
