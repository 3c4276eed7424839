#include "net/auth.h"

#include <atomic>

#include <sodium.h>

#include "common/hex.h"
#include "common/random.h"
#include "common/white_space.h"
#include "net/auth_text.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane_net {

using quorvane::Error;
using quorvane::fail;
using quorvane::failf;
using quorvane::Result;
using quorvane::Status;

namespace {

const char* exporter_failed_text = "не удалось получить ключ TLS-сессии";
const char* bad_identity_text = "Некорректный идентификатор зрителя";
const char* unconfirmed_identity_text = "Зритель не подтвердил идентификатор устройства";

// A SPAKE2 key that is wiped when the exchange is over, however it ends.
struct WipedKey {
    Spake2Key key{};
    WipedKey() = default;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey() { sodium_memzero(key.data(), key.size()); }
};

Status finish_spake(Spake2State& state, std::span<const uint8_t> peer_message, WipedKey& out) {
    auto key = state.finish(peer_message);
    if (!key) {
        return failf("SPAKE2: {}", key.error().full());
    }
    out.key = *key;
    sodium_memzero(key->data(), key->size());
    return {};
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Error unexpected_answer(const auth_wire::HostMessage& message) {
    return Error("неожиданный ответ: " + auth_text::peer_text(auth_wire::debug_text(message)));
}

// A refusal the viewer must not retry: the host's own reason, made safe to show.
Error host_refusal(std::string_view reason) {
    return quorvane::terminal(auth_text::peer_text(reason));
}

asio::awaitable<Result<auth_wire::HostMessage>> read_host_message(AuthChannel& channel) {
    auto frame = co_await channel.read_frame();
    if (!frame) {
        co_return fail(std::move(frame).error());
    }
    co_return auth_wire::decode_host(*frame);
}

// Random text that no typed password can equal: the stand-in for a permanent
// password that is not set, so that its exchange runs but cannot succeed.
std::string unguessable_password() {
    return fmt::format("{:016x}{:016x}", quorvane::random_u64(), quorvane::random_u64());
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
    if (!identity_cell().compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
        return false;
    }
    made.release();
    return true;
}

const ViewerIdentity* viewer_identity() {
    return identity_cell().load(std::memory_order_acquire);
}

Spake2Start spake_start_viewer(std::string_view password) {
    return spake2_start(Spake2Side::A, password, viewer_role, host_role);
}

Spake2Start spake_start_host(std::string_view password) {
    return spake2_start(Spake2Side::B, password, viewer_role, host_role);
}

Result<ExporterOutput> auth_exporter(AuthChannel& channel) {
    auto output = channel.export_keying_material(auth_exporter_label, viewer_role);
    if (!output) {
        return fail(exporter_failed_text);
    }
    return *output;
}

Result<ConfirmMac> confirm_mac(std::string_view role, const Spake2Key& key, AuthChannel& channel) {
    quorvane::ensure_sodium();
    auto exporter = channel.export_keying_material(auth_exporter_label, role);
    if (!exporter) {
        return fail(exporter_failed_text);
    }
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, bytes_of(role).data(), role.size());
    crypto_auth_hmacsha256_update(&state, exporter->data(), exporter->size());
    ConfirmMac mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return mac;
}

Result<bool> check_confirm_mac(std::string_view role, const Spake2Key& key, AuthChannel& channel,
                               std::span<const uint8_t> mac) {
    auto expected = confirm_mac(role, key, channel);
    if (!expected) {
        return fail(std::move(expected).error());
    }
    return mac.size() == expected->size() &&
           sodium_memcmp(mac.data(), expected->data(), expected->size()) == 0;
}

void identity_proof_magic(std::vector<uint8_t>& out) {
    const auto magic = bytes_of(identity_proof_magic_bytes);
    out.insert(out.end(), magic.begin(), magic.end());
}

void append_identity_proof(std::vector<uint8_t>& out, const DeviceKey& key,
                           const ExporterOutput& exporter, std::string_view name) {
    std::vector<uint8_t> signed_text(viewer_identity_text.begin(), viewer_identity_text.end());
    signed_text.insert(signed_text.end(), exporter.begin(), exporter.end());
    identity_proof_magic(out);
    const auto public_key = copy_public_key(key);
    out.insert(out.end(), public_key.begin(), public_key.end());
    const auto signature = sign_ed25519(key, signed_text);
    out.insert(out.end(), signature.begin(), signature.end());
    const auto cut = bytes_of(auth_text::first_chars(name, identity_name_max_chars));
    out.insert(out.end(), cut.begin(), cut.end());
}

Result<std::string> verify_viewer_identity(std::span<const uint8_t> public_key,
                                           std::span<const uint8_t> signature,
                                           const ExporterOutput& exporter) {
    std::vector<uint8_t> signed_text(viewer_identity_text.begin(), viewer_identity_text.end());
    signed_text.insert(signed_text.end(), exporter.begin(), exporter.end());
    if (!verify_ed25519(public_key, signed_text, signature)) {
        return fail(unconfirmed_identity_text);
    }
    return quorvane::hex_string(public_key);
}

asio::awaitable<Result<auth_wire::SessionInfo>> authenticate_viewer(
    AuthChannel& channel, std::string_view password, const ViewerIdentity* identity) {
    using namespace auth_wire;
    const std::string typed = quorvane::strip_whitespace(password);
    auto once = spake_start_viewer(typed);
    auto permanent = spake_start_viewer(typed);

    const auto hello = encode_viewer(Hello2{
        session_protocol_version,
        {once.message.begin(), once.message.end()},
        {permanent.message.begin(), permanent.message.end()},
    });
    auto hello_sent = co_await channel.write_frame(hello);
    QV_CO_TRY(std::move(hello_sent));

    WipedKey key_once;
    WipedKey key_permanent;
    auto first = co_await read_host_message(channel);
    auto answer = QV_CO_TRY(std::move(first));
    if (auto* host_hello = std::get_if<Hello2>(&answer)) {
        if (host_hello->version != session_protocol_version) {
            co_return fail(quorvane::terminal(fmt::format(
                "у удалённого компьютера другая версия Quorvane ({})", host_hello->version)));
        }
        QV_CO_TRY(finish_spake(once.state, host_hello->spake_once, key_once));
        QV_CO_TRY(finish_spake(permanent.state, host_hello->spake_permanent, key_permanent));
    } else if (auto* failed = std::get_if<AuthFailed>(&answer)) {
        co_return fail(host_refusal(failed->reason));
    } else {
        co_return fail(unexpected_answer(answer));
    }

    const auto mac_once = QV_CO_TRY(confirm_mac(viewer_role, key_once.key, channel));
    const auto mac_permanent = QV_CO_TRY(confirm_mac(viewer_role, key_permanent.key, channel));
    auto body = encode_viewer(Confirm2{
        {mac_once.begin(), mac_once.end()},
        {mac_permanent.begin(), mac_permanent.end()},
    });
    if (identity != nullptr && identity->key) {
        const auto exporter = QV_CO_TRY(auth_exporter(channel));
        append_identity_proof(body, *identity->key, exporter, identity->name);
    }
    if (body.size() > login_frame_max_body) {
        co_return fail("Слишком большое подтверждение входа");
    }
    auto body_sent = co_await channel.write_frame(body);
    QV_CO_TRY(std::move(body_sent));

    auto second = co_await read_host_message(channel);
    answer = QV_CO_TRY(std::move(second));
    if (auto* confirm = std::get_if<Confirm>(&answer)) {
        bool confirmed =
            QV_CO_TRY(check_confirm_mac(host_role, key_once.key, channel, confirm->mac));
        if (!confirmed) {
            confirmed =
                QV_CO_TRY(check_confirm_mac(host_role, key_permanent.key, channel, confirm->mac));
        }
        if (!confirmed) {
            co_return fail(
                quorvane::terminal("удалённая сторона не подтвердила пароль — возможна подмена"));
        }
    } else if (auto* failed = std::get_if<AuthFailed>(&answer)) {
        if (failed->reason == quorvane::password_rejected_text()) {
            co_return fail(quorvane::password_rejected());
        }
        co_return fail(host_refusal(failed->reason));
    } else {
        co_return fail(unexpected_answer(answer));
    }

    auto third = co_await read_host_message(channel);
    answer = QV_CO_TRY(std::move(third));
    if (auto* info = std::get_if<SessionInfo>(&answer)) {
        co_return std::move(*info);
    } else if (auto* failed = std::get_if<AuthFailed>(&answer)) {
        co_return fail(host_refusal(failed->reason));
    }
    co_return fail(unexpected_answer(answer));
}

asio::awaitable<Result<HostExchangeOutcome>> host_password_exchange(
    AuthChannel& channel, const auth_wire::Hello2& viewer_hello, const HostPasswords& passwords) {
    using namespace auth_wire;
    const bool has_permanent = passwords.permanent.has_value();
    auto once = spake_start_host(quorvane::strip_whitespace(passwords.one_time));
    auto permanent = spake_start_host(
        has_permanent ? quorvane::strip_whitespace(*passwords.permanent) : unguessable_password());
    const auto hello = encode_host(Hello2{
        session_protocol_version,
        {once.message.begin(), once.message.end()},
        {permanent.message.begin(), permanent.message.end()},
    });
    auto hello_sent = co_await channel.write_frame(hello);
    QV_CO_TRY(std::move(hello_sent));

    WipedKey key_once;
    WipedKey key_permanent;
    QV_CO_TRY(finish_spake(once.state, viewer_hello.spake_once, key_once));
    QV_CO_TRY(finish_spake(permanent.state, viewer_hello.spake_permanent, key_permanent));

    auto login_frame = co_await channel.read_frame();
    const auto frame = QV_CO_TRY(std::move(login_frame));
    auto decoded = QV_CO_TRY(decode_viewer(frame));
    auto* login = std::get_if<Confirm2>(&decoded.message);
    if (login == nullptr) {
        co_return failf("неожиданное сообщение вместо подтверждения: {}",
                        auth_text::peer_text(debug_text(decoded.message)));
    }

    ViewerAdmitted admitted;
    const Spake2Key* matched = nullptr;
    if (QV_CO_TRY(check_confirm_mac(viewer_role, key_once.key, channel, login->mac_once))) {
        matched = &key_once.key;
        admitted.password = AdmittingPassword::OneTime;
    } else if (has_permanent && QV_CO_TRY(check_confirm_mac(viewer_role, key_permanent.key, channel,
                                                            login->mac_permanent))) {
        matched = &key_permanent.key;
        admitted.password = AdmittingPassword::Permanent;
    }
    if (matched == nullptr) {
        const auto refusal = encode_host(AuthFailed{quorvane::password_rejected_text()});
        auto refusal_sent = co_await channel.write_frame(refusal);
        QV_CO_TRY(std::move(refusal_sent));
        co_return WrongPassword{};
    }

    const auto proof = std::span(frame).subspan(decoded.consumed);
    if (!proof.empty()) {
        if (proof.size() < identity_proof_min_size || proof.size() > identity_proof_max_size ||
            !std::equal(identity_proof_magic_bytes.begin(), identity_proof_magic_bytes.end(),
                        proof.begin())) {
            co_return fail(bad_identity_text);
        }
        const auto exporter = QV_CO_TRY(auth_exporter(channel));
        admitted.device =
            QV_CO_TRY(verify_viewer_identity(proof.subspan(4, ed25519_public_key_size),
                                             proof.subspan(36, ed25519_signature_size), exporter));
        const std::string_view name(reinterpret_cast<const char*>(proof.data()) + 100,
                                    proof.size() - 100);
        if (!auth_text::is_valid_utf8(name)) {
            co_return fail("имя зрителя не в кодировке UTF-8");
        }
        const auto trimmed = quorvane::trim_white_space(name);
        if (!trimmed.empty()) {
            admitted.name = std::string(trimmed);
        }
    }

    const auto mac = QV_CO_TRY(confirm_mac(host_role, *matched, channel));
    const auto confirm = encode_host(Confirm{{mac.begin(), mac.end()}});
    auto confirm_sent = co_await channel.write_frame(confirm);
    QV_CO_TRY(std::move(confirm_sent));
    co_return admitted;
}

}  // namespace quorvane_net
