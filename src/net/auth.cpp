/*
 * Runs both ends of the password login and the device proof that travels with it. The viewer sends
 * `Hello2` with two SPAKE2 messages, reads the host's `Hello2`, sends `Confirm2` with an optional
 * identity proof in the same frame, then reads `Confirm` and `SessionInfo`. The host does its half
 * in two steps: `host_read_login_frame` derives the keys and stores the login frame, and
 * `host_compare_passwords` later checks the MACs and the proof and answers. `HostLoginFrame`
 * carries the state between the steps, so they must run in that order on the same connection.
 * Sending `SessionInfo` is left to the host's caller. The viewer's own identity sits in a
 * process-wide cell that is filled once.
 */
#include "net/auth.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "common/hex.h"
#include "common/peer_text.h"
#include "common/random.h"
#include "common/white_space.h"
#include "net/session_errors.h"
#include "proto/debug_text.h"
#include "proto/frames.h"
#include "proto/utf8.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net {

using quorvane::Error;
using quorvane::fail;
using quorvane::failf;
using quorvane::Result;
using quorvane::Status;
using quorvane::proto::FrameInput;
using quorvane::proto::FrameOutput;
using quorvane::proto::HostMessage;
using quorvane::proto::ViewerMessage;

namespace {

const char* exporter_failed_text = "не удалось получить ключ TLS-сессии";
const char* bad_identity_text = "Некорректный идентификатор зрителя";
const char* unconfirmed_identity_text = "Зритель не подтвердил идентификатор устройства";

// A wrong password does not fail here: SPAKE2 then yields a different key on each end, and the
// difference shows only when the confirmation MACs are compared. On an error `out` keeps what it
// held.
Status finish_spake(Spake2State& state, std::span<const uint8_t> peer_message, WipedKey& out) {
    auto key = state.finish(peer_message);
    if (!key) {
        return failf("SPAKE2: {}", key.error().full());
    }
    out.key = *key;
    // `WipedKey` wipes only its own copy, so the one left in the Result is wiped by hand.
    sodium_memzero(key->data(), key->size());
    return {};
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The role goes in as the exporter context, so viewer and host roles get different outputs on one
// connection. A failed export and an output of the wrong size give the same error.
Result<ExporterOutput> exporter_for(const KeyingMaterialExporter& connection,
                                    std::string_view context) {
    auto output = connection.export_keying_material(auth_exporter_label, exporter_output_size,
                                                    bytes_of(context));
    // The size must be checked before the copy below, which would overrun the fixed array if the
    // output were longer than 32 bytes.
    if (!output || output->size() != exporter_output_size) {
        return fail(exporter_failed_text);
    }
    ExporterOutput fixed{};
    std::copy(output->begin(), output->end(), fixed.begin());
    return fixed;
}

Error unexpected_answer(const HostMessage& message) {
    return Error("неожиданный ответ: " + quorvane::proto::peer_debug_text(message));
}

// A refusal the viewer must not retry: the host's own reason, made safe to show.
Error host_refusal(std::string_view reason) {
    return quorvane::net::terminal(quorvane::sanitize_peer_text(reason));
}

// The first `count` characters of UTF-8 text (a byte that is not UTF-8 counts as one).
std::string_view first_chars(std::string_view text, size_t count) {
    // The cut falls between characters, not inside one. For "дом" and a count of 2, `at` goes 0,
    // 2, 4 and the result is the four bytes of "до". Text shorter than `count` comes back whole.
    size_t at = 0;
    for (size_t chars = 0; at < text.size() && chars < count; ++chars) {
        at += quorvane::proto::next_utf8_char(text.substr(at)).length;
    }
    return text.substr(0, at);
}

quorvane::proto::Bytes spake_bytes(const Spake2Message& message) {
    return {message.begin(), message.end()};
}

// Random text that no typed password can equal: the stand-in for a permanent
// password that is not set, so that its exchange runs but cannot succeed.
std::string unguessable_password() {
    return fmt::format("{:016x}{:016x}", quorvane::random_u64(), quorvane::random_u64());
}

// The 28 bytes of fixed text, its zero byte included, then the 32 of the exporter: 60 bytes.
// Signer and verifier both build the text here, so a change to it makes proofs from older peers
// fail.
std::array<uint8_t, viewer_identity_text.size() + exporter_output_size> identity_signed_text(
    const ExporterOutput& exporter) {
    std::array<uint8_t, viewer_identity_text.size() + exporter_output_size> text{};
    std::memcpy(text.data(), viewer_identity_text.data(), viewer_identity_text.size());
    std::memcpy(text.data() + viewer_identity_text.size(), exporter.data(), exporter.size());
    return text;
}

std::atomic<const ViewerIdentity*>& identity_cell() {
    // Lives until the process ends, like the identity it points to.
    static std::atomic<const ViewerIdentity*> cell{nullptr};
    return cell;
}

}  // namespace

bool set_viewer_identity(ViewerIdentity identity) {
    auto made = std::make_unique<const ViewerIdentity>(std::move(identity));
    const ViewerIdentity* expected = nullptr;
    // Only the caller that finds null stores its pointer. A later caller gets false, and `made`
    // frees its identity on return.
    if (!identity_cell().compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
        return false;
    }
    // The cell owns the object from here on; without the release the stored pointer would dangle
    // as soon as this function returns.
    made.release();
    return true;
}

// The acquire load pairs with the exchange in `set_viewer_identity`, so a thread that sees the
// pointer also sees the finished identity. The pointer stays valid, as the cell is not replaced
// once set.
const ViewerIdentity* viewer_identity() {
    return identity_cell().load(std::memory_order_acquire);
}

// Differs from `spake_start_host` only in the side. The roles keep the same order on both ends,
// because SPAKE2 ends reach the same key only if they agree on both identities.
Spake2Start spake_start_viewer(std::string_view password) {
    return spake2_start(Spake2Side::A, password, viewer_role, host_role);
}

Spake2Start spake_start_host(std::string_view password) {
    return spake2_start(Spake2Side::B, password, viewer_role, host_role);
}

// Uses the viewer's role as context, so this is the same output that the viewer's MACs cover. The
// identity proof is signed and checked over it.
Result<ExporterOutput> auth_exporter(const KeyingMaterialExporter& connection) {
    return exporter_for(connection, viewer_role);
}

// The role enters twice, as the exporter context and as the first MAC input. A viewer's MAC sent
// back unchanged therefore does not pass as the host's, even under the same key.
Result<ConfirmMac> confirm_mac(std::string_view role, const Spake2Key& key,
                               const KeyingMaterialExporter& connection) {
    quorvane::ensure_sodium();
    const auto exporter = QV_TRY(exporter_for(connection, role));
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, bytes_of(role).data(), role.size());
    crypto_auth_hmacsha256_update(&state, exporter.data(), exporter.size());
    ConfirmMac mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The HMAC state is derived from the key, so it is wiped like the key.
    sodium_memzero(&state, sizeof state);
    return mac;
}

Result<bool> check_confirm_mac(std::string_view role, const Spake2Key& key,
                               const KeyingMaterialExporter& connection,
                               std::span<const uint8_t> mac) {
    const auto expected = QV_TRY(confirm_mac(role, key, connection));
    // The size comes first because `sodium_memcmp` reads 32 bytes from both sides; a shorter `mac`
    // from the peer would be read past its end. A mismatch is false, while an error means that the
    // export failed.
    return mac.size() == expected.size() &&
           sodium_memcmp(mac.data(), expected.data(), expected.size()) == 0;
}

void identity_proof_magic(std::vector<uint8_t>& out) {
    const auto magic = bytes_of(identity_proof_magic_bytes);
    out.insert(out.end(), magic.begin(), magic.end());
}

// The layout has no length fields: magic in bytes 0-3, public key in 4-35, signature in 36-99,
// name from 100 to the end. `verify_identity_proof`, `named_device` and `host_compare_passwords`
// read by these offsets, so they must change together.
void append_identity_proof(std::vector<uint8_t>& out, const DeviceKey& key,
                           const ExporterOutput& exporter, std::string_view name) {
    identity_proof_magic(out);
    const auto public_key = copy_public_key(key);
    out.insert(out.end(), public_key.begin(), public_key.end());
    const auto signature = sign_ed25519(key, identity_signed_text(exporter));
    out.insert(out.end(), signature.begin(), signature.end());
    // At most 100 characters of up to 4 bytes make 400, which with the 100 bytes before them just
    // reaches `identity_proof_max_size`.
    const auto cut = bytes_of(first_chars(name, identity_name_max_chars));
    out.insert(out.end(), cut.begin(), cut.end());
}

// `exporter` must come from the connection that carried the proof: a signature made on another
// connection covers a different output and fails here.
Result<std::string> verify_viewer_identity(std::span<const uint8_t> public_key,
                                           std::span<const uint8_t> signature,
                                           const ExporterOutput& exporter) {
    if (!verify_ed25519(public_key, identity_signed_text(exporter), signature)) {
        return fail(unconfirmed_identity_text);
    }
    return quorvane::hex_string(public_key);
}

asio::awaitable<Result<quorvane::proto::SessionInfo>> authenticate_viewer(
    const KeyingMaterialExporter& connection, FrameOutput& send, FrameInput& recv,
    std::string_view password, const ViewerIdentity* identity) {
    // Awaited operands are named locals throughout: GCC 12 destroys some
    // temporaries of a co_await expression twice.
    const std::string typed = quorvane::strip_whitespace(password);
    // The viewer cannot know which of the host's passwords was typed, so it runs one exchange for
    // each with the same text. The host strips white space from its passwords too; both ends must
    // do so, or a stray space would give different keys.
    auto once = spake_start_viewer(typed);
    auto permanent = spake_start_viewer(typed);

    const ViewerMessage hello =
        ViewerMessage::Hello2{quorvane::proto::kProtocolVersion, spake_bytes(once.message),
                              spake_bytes(permanent.message)};
    auto hello_sent = co_await quorvane::proto::write_viewer_message(send, hello);
    QV_CO_TRY(std::move(hello_sent));

    WipedKey key_once;
    WipedKey key_permanent;
    auto first = co_await quorvane::proto::read_host_message(recv);
    auto answer = QV_CO_TRY(std::move(first));
    if (auto* host_hello = answer.get<HostMessage::Hello2>()) {
        // Checked before the SPAKE2 messages are used, and terminal, since trying again would meet
        // the same version.
        if (host_hello->version != quorvane::proto::kProtocolVersion) {
            co_return fail(quorvane::net::terminal(fmt::format(
                "у удалённого компьютера другая версия Quorvane ({})", host_hello->version)));
        }
        // Each state must be finished with the host's message for the same password; crossing the
        // two would give keys that match nothing.
        QV_CO_TRY(finish_spake(once.state, host_hello->spake_once, key_once));
        QV_CO_TRY(finish_spake(permanent.state, host_hello->spake_permanent, key_permanent));
    } else if (auto* failed = answer.get<HostMessage::AuthFailed>()) {
        co_return fail(host_refusal(failed->reason));
    } else {
        co_return fail(unexpected_answer(answer));
    }

    // Both MACs are sent, and the host finds out which one fits. At most one normally does, unless
    // both of its passwords are the same.
    const auto mac_once = QV_CO_TRY(confirm_mac(viewer_role, key_once.key, connection));
    const auto mac_permanent = QV_CO_TRY(confirm_mac(viewer_role, key_permanent.key, connection));
    const ViewerMessage login = ViewerMessage::Confirm2{
        {mac_once.begin(), mac_once.end()},
        {mac_permanent.begin(), mac_permanent.end()},
    };
    auto body = quorvane::proto::encode_viewer_message(login);
    // The proof follows the encoded `Confirm2` in the same frame, where the host's decoder hands
    // it over as the rest. With no identity or no key the login goes on without a proof.
    if (identity != nullptr && identity->key) {
        const auto exporter = QV_CO_TRY(auth_exporter(connection));
        append_identity_proof(body, *identity->key, exporter, identity->name);
    }
    // Tested before the write, so an oversized login frame is not sent even in part.
    if (body.size() > login_frame_max_body) {
        co_return fail("Слишком большое подтверждение входа");
    }
    auto body_sent = co_await quorvane::proto::write_frame(send, body);
    QV_CO_TRY(std::move(body_sent));

    auto second = co_await quorvane::proto::read_host_message(recv);
    answer = QV_CO_TRY(std::move(second));
    if (auto* confirm = answer.get<HostMessage::Confirm>()) {
        // `Confirm` does not say which password matched, so the host's MAC is tried under the
        // one-time key and then under the permanent one.
        bool confirmed =
            QV_CO_TRY(check_confirm_mac(host_role, key_once.key, connection, confirm->mac));
        if (!confirmed) {
            confirmed = QV_CO_TRY(
                check_confirm_mac(host_role, key_permanent.key, connection, confirm->mac));
        }
        if (!confirmed) {
            co_return fail(quorvane::net::terminal(
                "удалённая сторона не подтвердила пароль — возможна подмена"));
        }
    } else if (auto* failed = answer.get<HostMessage::AuthFailed>()) {
        // A wrong password is recognised by its exact text, the same that `host_compare_passwords`
        // sends. If the text differed between the ends, the refusal would become a terminal error
        // instead of `password_rejected`.
        if (failed->reason == quorvane::net::password_rejected_text()) {
            co_return fail(quorvane::net::password_rejected());
        }
        co_return fail(host_refusal(failed->reason));
    } else {
        co_return fail(unexpected_answer(answer));
    }

    // The host's exchange ends with `Confirm`, so a refusal can still come in place of
    // `SessionInfo`. The password is already settled by then, and the reason is not compared with
    // the rejection text.
    auto third = co_await quorvane::proto::read_host_message(recv);
    answer = QV_CO_TRY(std::move(third));
    if (auto* info = answer.get<HostMessage::SessionInfo>()) {
        co_return std::move(info->info);
    } else if (auto* failed = answer.get<HostMessage::AuthFailed>()) {
        co_return fail(host_refusal(failed->reason));
    }
    co_return fail(unexpected_answer(answer));
}

// The move is a copy followed by a wipe; a defaulted move could leave the key bytes in the source.
WipedKey::WipedKey(WipedKey&& other) noexcept : key(other.key) {
    sodium_memzero(other.key.data(), other.key.size());
}

WipedKey& WipedKey::operator=(WipedKey&& other) noexcept {
    // Without this test a self-move would wipe the key it is meant to keep.
    if (this != &other) {
        key = other.key;
        sodium_memzero(other.key.data(), other.key.size());
    }
    return *this;
}

// Covers early error returns as well. `sodium_memzero` is used because a plain `memset` just
// before the end of an object's life may be optimised away.
WipedKey::~WipedKey() {
    sodium_memzero(key.data(), key.size());
}

// Derives both keys but compares nothing, so success does not mean that the password was right.
// The caller must have checked the version in `viewer_hello`.
asio::awaitable<Result<HostLoginFrame>> host_read_login_frame(
    FrameOutput& send, FrameInput& recv, const ViewerMessage::Hello2& viewer_hello,
    const HostPasswords& passwords) {
    // Awaited operands are named locals throughout: GCC 12 destroys some
    // temporaries of a co_await expression twice.
    HostLoginFrame frame;
    frame.has_permanent_ = passwords.permanent.has_value();
    auto once = spake_start_host(quorvane::strip_whitespace(passwords.one_time));
    auto permanent =
        spake_start_host(frame.has_permanent_ ? quorvane::strip_whitespace(*passwords.permanent)
                                              : unguessable_password());
    const HostMessage hello =
        HostMessage::Hello2{quorvane::proto::kProtocolVersion, spake_bytes(once.message),
                            spake_bytes(permanent.message)};
    // Must go out before the read below: the viewer needs these messages to compute the MACs of
    // its login frame.
    auto hello_sent = co_await quorvane::proto::write_host_message(send, hello);
    QV_CO_TRY(std::move(hello_sent));

    QV_CO_TRY(finish_spake(once.state, viewer_hello.spake_once, frame.key_once_));
    QV_CO_TRY(finish_spake(permanent.state, viewer_hello.spake_permanent, frame.key_permanent_));

    auto login_frame = co_await quorvane::proto::read_frame(recv);
    const auto bytes = QV_CO_TRY(std::move(login_frame));
    auto decoded = QV_CO_TRY(quorvane::proto::decode_message<ViewerMessage>(bytes));
    auto* login = decoded.value.get<ViewerMessage::Confirm2>();
    if (login == nullptr) {
        co_return failf("неожиданное сообщение вместо подтверждения: {}",
                        quorvane::proto::peer_debug_text(decoded.value));
    }
    frame.confirm_ = std::move(*login);
    // The proof is copied so that it can outlive `bytes`. It is not checked here; a malformed one
    // comes to light in the comparison.
    frame.proof_.assign(decoded.rest.begin(), decoded.rest.end());
    co_return frame;
}

namespace {

// The size test runs first, so the magic comparison and the later cuts at 4, 36 and 100 stay
// within the proof.
bool is_framed_identity_proof(std::span<const uint8_t> proof) {
    return proof.size() >= identity_proof_min_size && proof.size() <= identity_proof_max_size &&
           std::equal(identity_proof_magic_bytes.begin(), identity_proof_magic_bytes.end(),
                      proof.begin());
}

// The device an identity proof of this connection proves.
Result<std::string> verify_identity_proof(const KeyingMaterialExporter& connection,
                                          std::span<const uint8_t> proof) {
    if (!is_framed_identity_proof(proof)) {
        return fail(bad_identity_text);
    }
    const auto exporter = QV_TRY(auth_exporter(connection));
    return verify_viewer_identity(proof.subspan(4, ed25519_public_key_size),
                                  proof.subspan(36, ed25519_signature_size), exporter);
}

}  // namespace

// Gives a device even when the signature is wrong, where `proved_device` gives nothing. Use the
// result for a lookup, not as evidence of who is connecting.
std::optional<std::string> named_device(const HostLoginFrame& frame) {
    const std::span<const uint8_t> proof = frame.proof_;
    if (!is_framed_identity_proof(proof)) {
        return std::nullopt;
    }
    return quorvane::hex_string(proof.subspan(4, ed25519_public_key_size));
}

std::optional<std::string> proved_device(const KeyingMaterialExporter& connection,
                                         const HostLoginFrame& frame) {
    if (frame.proof_.empty()) {
        return std::nullopt;
    }
    // A bad frame, a bad signature and a failed export all become "no device" here.
    // `host_compare_passwords` checks the same proof again and returns the error.
    auto device = verify_identity_proof(connection, frame.proof_);
    return device ? std::optional<std::string>(std::move(*device)) : std::nullopt;
}

asio::awaitable<Result<HostExchangeOutcome>> host_compare_passwords(
    const KeyingMaterialExporter& connection, FrameOutput& send, const HostLoginFrame& frame) {
    ViewerAdmitted admitted;
    // Points into `frame`, which the caller must keep alive until this coroutine ends.
    const Spake2Key* matched = nullptr;
    // The one-time password is tried first, so if both passwords are the same the viewer is
    // admitted as `OneTime`.
    if (QV_CO_TRY(check_confirm_mac(viewer_role, frame.key_once_.key, connection,
                                    frame.confirm_.mac_once))) {
        matched = &frame.key_once_.key;
        admitted.password = AdmittingPassword::OneTime;
    } else if (frame.has_permanent_ &&
               QV_CO_TRY(check_confirm_mac(viewer_role, frame.key_permanent_.key, connection,
                                           frame.confirm_.mac_permanent))) {
        matched = &frame.key_permanent_.key;
        admitted.password = AdmittingPassword::Permanent;
    }
    // A wrong password is answered before the proof is looked at. `WrongPassword` is returned only
    // once the refusal has been written; a failed write gives an error instead.
    if (matched == nullptr) {
        const HostMessage refusal =
            HostMessage::AuthFailed{quorvane::net::password_rejected_text()};
        auto refusal_sent = co_await quorvane::proto::write_host_message(send, refusal);
        QV_CO_TRY(std::move(refusal_sent));
        co_return WrongPassword{};
    }

    const std::span<const uint8_t> proof = frame.proof_;
    // A proof is optional, but one that is present must hold: a faulty one ends the login with an
    // error, even with the right password, and no `Confirm` is sent.
    if (!proof.empty()) {
        admitted.device = QV_CO_TRY(verify_identity_proof(connection, proof));
        // The check above guarantees at least 100 bytes, so the cut is in range; a proof of
        // exactly 100 gives an empty name.
        const auto name_bytes = proof.subspan(identity_proof_min_size);
        if (!quorvane::proto::is_valid_utf8(name_bytes)) {
            co_return fail(quorvane::proto::decode_error(quorvane::proto::kBadUtf8Text));
        }
        const auto name = quorvane::trim_white_space(
            {reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()});
        // A name of nothing but white space leaves `name` unset.
        if (!name.empty()) {
            admitted.name = std::string(name);
        }
    }

    // Made with the key that matched and the host's role, which is what the viewer checks. It
    // comes after the proof check, so the viewer does not see a `Confirm` for a login refused over
    // its proof.
    const auto mac = QV_CO_TRY(confirm_mac(host_role, *matched, connection));
    const HostMessage confirm = HostMessage::Confirm{{mac.begin(), mac.end()}};
    auto confirm_sent = co_await quorvane::proto::write_host_message(send, confirm);
    QV_CO_TRY(std::move(confirm_sent));
    co_return admitted;
}

asio::awaitable<Result<HostExchangeOutcome>> host_password_exchange(
    const KeyingMaterialExporter& connection, FrameOutput& send, FrameInput& recv,
    const ViewerMessage::Hello2& viewer_hello, const HostPasswords& passwords) {
    auto read = co_await host_read_login_frame(send, recv, viewer_hello, passwords);
    // The frame lives in this coroutine until the comparison is over, and its keys are wiped when
    // it goes.
    const HostLoginFrame frame = QV_CO_TRY(std::move(read));
    auto compared = co_await host_compare_passwords(connection, send, frame);
    co_return compared;
}

ConnectionKeyingMaterial::ConnectionKeyingMaterial(const quic::Connection& connection)
    : connection_(connection) {}

Result<std::vector<uint8_t>> ConnectionKeyingMaterial::export_keying_material(
    std::string_view label, size_t length, std::span<const uint8_t> context) const {
    return connection_.export_keying_material(label, length, context);
}

asio::awaitable<Result<quorvane::proto::SessionInfo>> authenticate_viewer(
    const quic::Connection& connection, quic::SendStream& send, quic::RecvStream& recv,
    std::string_view password, const ViewerIdentity* identity) {
    // The inner exchange keeps a reference to this adapter, so it is awaited here. Returning its
    // awaitable directly would destroy the adapter before the exchange ran.
    const ConnectionKeyingMaterial exporter(connection);
    co_return co_await authenticate_viewer(exporter, send, recv, password, identity);
}

asio::awaitable<Result<HostExchangeOutcome>> host_password_exchange(
    const quic::Connection& connection, quic::SendStream& send, quic::RecvStream& recv,
    const ViewerMessage::Hello2& viewer_hello, const HostPasswords& passwords) {
    const ConnectionKeyingMaterial exporter(connection);
    co_return co_await host_password_exchange(exporter, send, recv, viewer_hello, passwords);
}

}  // namespace quorvane::net
