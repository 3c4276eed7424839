/*
 * Logs in to a host as a viewer whose identity proof is supplied by the caller, so tests can
 * present a proof that names a key other than the one it was made with. One function opens a
 * control stream from a chosen source address and runs the login under a deadline. The login
 * exchanges hellos, then sends the password confirmation and the proof in one frame, and the
 * host's reply comes back as a value for the test to inspect.
 */
#include "support/net/forged_login.h"

#include "common/random.h"
#include "common/runtime/timeout.h"
#include "proto/frames.h"
#include "support/net/peer_from.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::test {

using proto::HostMessage;
using proto::ViewerMessage;

asio::awaitable<Result<HostMessage>> log_in_with_proof(const KeyingMaterialExporter& connection,
                                                       proto::FrameOutput& send,
                                                       proto::FrameInput& recv,
                                                       std::string_view password,
                                                       const ProofBytes& proof) {
    // Awaited operands are named locals: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    auto once = spake_start_viewer(password);
    // The same password fills both slots of the hello, so the caller need not say which kind it
    // is.
    auto permanent = spake_start_viewer(password);
    const ViewerMessage hello =
        ViewerMessage::Hello2{proto::kProtocolVersion,
                              {once.message.begin(), once.message.end()},
                              {permanent.message.begin(), permanent.message.end()}};
    auto hello_sent = co_await proto::write_viewer_message(send, hello);
    QV_CO_TRY(std::move(hello_sent));
    auto answer = co_await proto::read_host_message(recv);
    const HostMessage first = QV_CO_TRY(std::move(answer));
    const auto* host_hello = first.get<HostMessage::Hello2>();
    // Any other reply ends the login here and is returned as a result, not as an error.
    if (host_hello == nullptr) {
        co_return first;
    }
    const auto key_once = QV_CO_TRY(once.state.finish(host_hello->spake_once));
    const auto key_permanent = QV_CO_TRY(permanent.state.finish(host_hello->spake_permanent));
    const auto mac_once = QV_CO_TRY(confirm_mac(viewer_role, key_once, connection));
    const auto mac_permanent = QV_CO_TRY(confirm_mac(viewer_role, key_permanent, connection));
    auto body = proto::encode_viewer_message(ViewerMessage::Confirm2{
        {mac_once.begin(), mac_once.end()}, {mac_permanent.begin(), mac_permanent.end()}});
    // The proof goes raw after the encoded message, within the same frame: a 70-byte body and a
    // 100-byte proof make one 170-byte frame. An empty proof leaves a plain Confirm2.
    const auto proof_bytes = proof(QV_CO_TRY(auth_exporter(connection)));
    body.insert(body.end(), proof_bytes.begin(), proof_bytes.end());
    auto login_sent = co_await proto::write_frame(send, body);
    QV_CO_TRY(std::move(login_sent));
    auto verdict = co_await proto::read_host_message(recv);
    co_return verdict;
}

ProofBytes proof_naming(const Ed25519PublicKey& public_key) {
    std::array<uint8_t, 32> seed{};
    quorvane::random_bytes(seed);
    const auto own = std::make_shared<const DeviceKey>(DeviceKey::from_seed(seed));
    return [own, public_key](const ExporterOutput& exporter) {
        std::vector<uint8_t> proof;
        append_identity_proof(proof, *own, exporter, "ноутбук владельца");
        // Overwrites the key bytes right after the magic once the proof is built, so the rest
        // still comes from the random key.
        std::copy(public_key.begin(), public_key.end(),
                  proof.begin() + static_cast<std::ptrdiff_t>(identity_proof_magic_bytes.size()));
        return proof;
    };
}

asio::awaitable<Result<HostMessage>> log_in_with_proof_from(
    asio::ip::address source, SocketAddress server, std::string password, ProofBytes proof,
    std::chrono::steady_clock::duration deadline) {
    auto opened = co_await open_control_from(source, server);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    auto& peer = opened->peer;
    auto& control = opened->control;
    const ConnectionKeyingMaterial exporter(peer.connection);
    // The deadline covers the login only, not the opening above. The references passed in stay
    // valid because this coroutine's frame holds them while it waits.
    auto answer = co_await with_timeout(
        log_in_with_proof(exporter, control.send, control.recv, password, proof), deadline);
    // Closing comes before the check, so a failed or timed-out login closes the connection too.
    peer.connection.close(0, "");
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    co_return std::move(*answer);
}

}  // namespace quorvane::net::test
