/*
 * Builds GnuTLS sessions that leave all packet work to ngtcp2: during the handshake, callbacks
 * pass secrets, outgoing handshake bytes, alerts and transport parameters from the session to the
 * connection. A config object is created first and owns the credentials and cipher priorities;
 * make_server_session or make_client_session then borrows them for one session. The callbacks
 * share no state but the session pointer set by wire_to_quic, through which each finds its
 * connection. The functions at the end read the results of a handshake: the refusal reason, the
 * agreed protocol and the peer's certificate.
 */
#include "net/quic/tls.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "common/random.h"
#include "net/tls_errors.h"
#include "net/tls_library.h"

namespace quorvane::net::quic {
namespace {

// TLS 1.3 only, with the ciphers QUIC can protect packets with.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

// Compared with the decoded id, so the length of its encoding does not matter; the shortest form
// is the two bytes 6A B2.
constexpr uint64_t kGreaseQuicBitParameter = 0x2ab2;

Error tls_error(std::string_view what, int code) {
    return Error(fmt::format("{}: {}", what, os_error_text(tls_error_code(code))));
}

// Works only after wire_to_quic has stored the reference as the session pointer. The connection is
// looked up anew in each callback, not cached here.
ngtcp2_conn* conn_of(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref->get_conn(ref);
}

// GnuTLS may hand over the secrets of one direction or of both, so each is installed by itself and
// a null one is skipped. The three null arguments are outputs for the derived key, IV and header
// protection key, which are not needed here because ngtcp2 installs them itself. A result of -1
// makes the handshake fail.
int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t gnutls_level,
              const void* rx_secret, const void* tx_secret, size_t length) {
    ngtcp2_conn* conn = conn_of(session);
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gnutls_level);
    if (rx_secret != nullptr && ngtcp2_crypto_derive_and_install_rx_key(
                                    conn, nullptr, nullptr, nullptr, level,
                                    static_cast<const uint8_t*>(rx_secret), length) != 0) {
        return -1;
    }
    if (tx_secret != nullptr && ngtcp2_crypto_derive_and_install_tx_key(
                                    conn, nullptr, nullptr, nullptr, level,
                                    static_cast<const uint8_t*>(tx_secret), length) != 0) {
        return -1;
    }
    return 0;
}

// GnuTLS calls this with the handshake messages it produces, in place of writing TLS records.
// ngtcp2 then carries them in CRYPTO frames at the given encryption level.
int on_handshake_data(gnutls_session_t session, gnutls_record_encryption_level_t gnutls_level,
                      gnutls_handshake_description_t type, const void* data, size_t length) {
    // QUIC has no place for this message, so it is dropped and reported as success to let the
    // handshake go on.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) {
        return 0;
    }
    ngtcp2_conn* conn = conn_of(session);
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gnutls_level);
    if (int rv =
            ngtcp2_conn_submit_crypto_data(conn, level, static_cast<const uint8_t*>(data), length);
        rv != 0) {
        // The -1 given to GnuTLS does not say what went wrong, so ngtcp2's own code is kept on the
        // connection.
        ngtcp2_conn_set_tls_error(conn, rv);
        return -1;
    }
    return 0;
}

// QUIC sends no TLS alert records: an alert becomes the close code 0x100 plus its number, so alert
// 120 is sent as 0x178. Storing it is all that is needed here, hence the 0 even for a fatal alert.
int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
             gnutls_alert_description_t description) {
    ngtcp2_conn_set_tls_alert(conn_of(session), static_cast<uint8_t>(description));
    return 0;
}

int on_peer_transport_parameters(gnutls_session_t session, const uint8_t* data, size_t length) {
    ngtcp2_conn* conn = conn_of(session);
    // Filtered before decoding, so ngtcp2 never learns that the peer would accept a cleared fixed
    // bit. A malformed list comes through the filter unchanged and is refused by the decoder
    // below.
    const auto parameters = without_grease_quic_bit({data, length});
    if (int rv =
            ngtcp2_conn_decode_remote_transport_params(conn, parameters.data(), parameters.size());
        rv != 0) {
        ngtcp2_conn_set_tls_error(conn, rv);
        return -1;
    }
    return 0;
}

// ngtcp2 always puts grease_quic_bit into our parameters, whatever we set: a peer that
// honoured it would clear the fixed bit, and the socket drops every such packet.
int encode_local_transport_parameters(gnutls_session_t session, gnutls_buffer_t out,
                                      bool announce_grease_quic_bit) {
    // The encoded list has to fit here; if it does not, ngtcp2 returns a negative code and the
    // handshake fails rather than sending a cut list.
    uint8_t buffer[256];
    const ngtcp2_ssize written =
        ngtcp2_conn_encode_local_transport_params(conn_of(session), buffer, sizeof(buffer));
    if (written < 0) {
        return -1;
    }
    const std::span<const uint8_t> encoded(buffer, static_cast<size_t>(written));
    const auto parameters = announce_grease_quic_bit
                                ? std::vector<uint8_t>(encoded.begin(), encoded.end())
                                : without_grease_quic_bit(encoded);
    return gnutls_buffer_append_data(out, parameters.data(), parameters.size()) == 0 ? 0 : -1;
}

// The extension callback has no argument for the flag, so each value of it gets a function of its
// own, and wire_to_quic picks one when it registers the extension.
int on_local_transport_parameters(gnutls_session_t session, gnutls_buffer_t out) {
    return encode_local_transport_parameters(session, out, false);
}

int on_local_transport_parameters_greasing(gnutls_session_t session, gnutls_buffer_t out) {
    return encode_local_transport_parameters(session, out, true);
}

// Once the peer's hello is read (the ClientHello on a server; on a client the
// server's Finished, when all it announced is known), the peer must have agreed on our ALPN name
// and, towards a server, sent its QUIC transport parameters: the transport
// cannot go on without them, and a peer of another protocol has no business
// here. (A client holds the server's parameters back until the handshake ends
// and refuses their absence then by itself.) The ALPN layer only ever selects
// a name of our own list, so a selected name is ours.
int check_peer_hello(gnutls_session_t session, unsigned int type, unsigned when,
                     unsigned int incoming, const gnutls_datum_t*) {
    // The hook is registered for every message in both directions, so all but these two kinds,
    // already processed and coming from the peer, pass through. On a server the client's Finished
    // gets here too, and the ALPN check simply runs again.
    const bool peer_hello =
        type == GNUTLS_HANDSHAKE_CLIENT_HELLO || type == GNUTLS_HANDSHAKE_FINISHED;
    if (when != GNUTLS_HOOK_POST || incoming == 0 || !peer_hello) {
        return 0;
    }
    // The hook runs after the message was processed, so the extension callback has already given
    // ngtcp2 the parameters if the hello held them. Null therefore means the client sent none. The
    // negative code returned here ends the handshake.
    if (type == GNUTLS_HANDSHAKE_CLIENT_HELLO &&
        ngtcp2_conn_get_remote_transport_params(conn_of(session)) == nullptr) {
        return GNUTLS_E_MISSING_EXTENSION;
    }
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0 || protocol.size == 0) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

// Must run before the handshake starts, since the callbacks fire during it and need the session
// pointer set at the end. Only the address of conn_ref is stored, so it must stay valid for as
// long as the session can call back.
Status wire_to_quic(gnutls_session_t session, ngtcp2_crypto_conn_ref* conn_ref,
                    bool announce_grease_quic_bit) {
    gnutls_handshake_set_secret_function(session, on_secret);
    gnutls_handshake_set_read_function(session, on_handshake_data);
    gnutls_alert_set_read_function(session, on_alert);
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
                                       check_peer_hello);
    // The flags place the extension in the ClientHello and in EncryptedExtensions, the two
    // messages in which QUIC carries transport parameters. No private data is attached to the
    // extension, so the callbacks that would free or pack it stay null.
    if (int rv = gnutls_session_ext_register(
            session, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
            GNUTLS_EXT_TLS, on_peer_transport_parameters,
            announce_grease_quic_bit ? on_local_transport_parameters_greasing
                                     : on_local_transport_parameters,
            nullptr, nullptr, nullptr,
            GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
        rv != 0) {
        return fail(tls_error("параметры транспорта QUIC", rv));
    }
    gnutls_session_set_ptr(session, conn_ref);
    return {};
}

// The entries point into the strings of `alpn` without copying them; the const_cast is there only
// because gnutls_datum_t has no const pointer. With the mandatory flag, a handshake in which the
// two lists share no name fails.
Status set_alpn(gnutls_session_t session, const std::vector<std::string>& alpn) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : alpn) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                             static_cast<unsigned>(name.size())});
    }
    if (int rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                           static_cast<unsigned>(protocols.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv != 0) {
        return fail(tls_error("протокол приложения (ALPN)", rv));
    }
    return {};
}

// Each call yields a new handle that the caller owns; the destructor of the config storing it
// releases it.
Result<gnutls_priority_t> make_priority() {
    gnutls_priority_t priority = nullptr;
    if (int rv = gnutls_priority_init(&priority, kPriority, nullptr); rv != 0) {
        return fail(tls_error("набор шифров TLS", rv));
    }
    return priority;
}

// Returns an empty vector when the export fails. GnuTLS allocates the output buffer, so it is
// copied and then released with tls_free.
std::vector<uint8_t> export_der(gnutls_x509_crt_t certificate) {
    gnutls_datum_t out{};
    if (gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &out) != 0) {
        return {};
    }
    std::vector<uint8_t> der(out.data, out.data + out.size);
    tls_free(out.data);
    return der;
}

// QUIC variable-length integers (RFC 9000, section 16).
bool read_varint(std::span<const uint8_t> bytes, size_t& offset, uint64_t& value) {
    // On failure neither `offset` nor `value` is changed.
    if (offset >= bytes.size()) {
        return false;
    }
    // The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes.
    // For 6A B2 they are 01, so the length is 2; the low six bits give 2A, and adding the next
    // byte makes 2AB2.
    const size_t length = size_t{1} << (bytes[offset] >> 6);
    if (bytes.size() - offset < length) {
        return false;
    }
    value = bytes[offset] & 0x3F;
    for (size_t i = 1; i < length; ++i) {
        value = (value << 8) | bytes[offset + i];
    }
    offset += length;
    return true;
}

}  // namespace

// Takes ownership of both handles, which the caller must not free afterwards. The DER form is
// exported once here, so der() is empty if that export failed.
CertifiedKey::CertifiedKey(gnutls_x509_crt_t certificate, gnutls_x509_privkey_t key)
    : certificate_(certificate), key_(key), der_(export_der(certificate)) {}

CertifiedKey::~CertifiedKey() {
    gnutls_x509_crt_deinit(certificate_);
    gnutls_x509_privkey_deinit(key_);
}

Result<std::shared_ptr<const CertifiedKey>> generate_self_signed(
    std::string_view name, std::optional<std::chrono::system_clock::time_point> not_before,
    std::optional<std::chrono::system_clock::time_point> not_after) {
    QV_TRY(load_tls());
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    auto cleanup = [&] {
        if (certificate != nullptr) {
            gnutls_x509_crt_deinit(certificate);
        }
        if (key != nullptr) {
            gnutls_x509_privkey_deinit(key);
        }
    };
    // Frees both handles before reporting, so the calls below need no cleanup of their own. It
    // leaves the pointers as they are, so the function must return right after a failure, which
    // QV_TRY sees to.
    auto check = [&](int rv, std::string_view what) -> Status {
        if (rv < 0) {
            cleanup();
            return fail(tls_error(what, rv));
        }
        return {};
    };
    QV_TRY(check(gnutls_x509_privkey_init(&key), "ключ сертификата"));
    QV_TRY(check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                 "ключ сертификата"));
    QV_TRY(check(gnutls_x509_crt_init(&certificate), "сертификат"));

    std::array<uint8_t, 16> serial;
    quorvane::random_bytes(serial);
    // A DER integer with its top bit set would read as negative, and a serial number must be
    // positive. A first byte of 9C, for example, becomes 1C.
    serial[0] &= 0x7F;
    const auto now = std::chrono::system_clock::now();
    // With the default start, a peer whose clock is up to a day behind still finds the certificate
    // valid.
    const auto from =
        std::chrono::system_clock::to_time_t(not_before.value_or(now - std::chrono::hours(24)));
    const auto until = std::chrono::system_clock::to_time_t(
        not_after.value_or(now + std::chrono::hours(24 * 3650)));
    // Version 3 is the one that allows extensions, and the alternative name, basic constraints and
    // key usage below are extensions.
    QV_TRY(check(gnutls_x509_crt_set_version(certificate, 3), "сертификат"));
    QV_TRY(
        check(gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size()), "сертификат"));
    QV_TRY(check(gnutls_x509_crt_set_activation_time(certificate, from), "сертификат"));
    QV_TRY(check(gnutls_x509_crt_set_expiration_time(certificate, until), "сертификат"));
    QV_TRY(check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0,
                                               name.data(), static_cast<unsigned>(name.size())),
                 "сертификат"));
    // Host name checks go by this entry rather than the common name, so certificate_is_for finds
    // `name` here. It is stored as a DNS name whatever its text looks like.
    QV_TRY(check(
        gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, name.data(),
                                             static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET),
        "сертификат"));
    QV_TRY(check(gnutls_x509_crt_set_key(certificate, key), "сертификат"));
    // Marks the certificate as not being a CA; -1 leaves out the path length, which has a meaning
    // only for a CA.
    QV_TRY(check(gnutls_x509_crt_set_basic_constraints(certificate, 0, -1), "сертификат"));
    QV_TRY(check(gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE),
                 "сертификат"));
    // Has to come after all the setters, because the signature covers the fields as they stand
    // now. Passing the certificate as its own issuer is what makes it self-signed.
    QV_TRY(check(gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0),
                 "подпись сертификата"));
    // From here the CertifiedKey owns both handles, so `cleanup` must not run any more.
    return std::make_shared<const CertifiedKey>(certificate, key);
}

Result<std::shared_ptr<const ServerCryptoConfig>> ServerCryptoConfig::create(
    std::shared_ptr<const CertifiedKey> certificate, std::shared_ptr<const CertifiedKey> key,
    std::vector<std::string> alpn) {
    QV_TRY(load_tls());
    // The constructor is private, which rules out make_shared. Holding the half-built object in a
    // shared_ptr lets every early return below free what was already allocated; the destructor
    // skips handles that are still null.
    std::shared_ptr<ServerCryptoConfig> config(new ServerCryptoConfig());
    config->certificate_ = std::move(certificate);
    config->key_ = std::move(key);
    config->alpn_ = std::move(alpn);
    config->priority_ = QV_TRY(make_priority());
    if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv != 0) {
        return fail(tls_error("ключи TLS", rv));
    }
    // Compares the objects, not their contents: passing one pointer twice keeps GnuTLS's check
    // that key and certificate belong together, while two separate objects turn it off. The flag
    // must be set before the key is added, since the check happens in that call.
    if (config->certificate_ != config->key_) {
        gnutls_certificate_set_flags(config->credentials_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    }
    gnutls_x509_crt_t chain[] = {config->certificate_->certificate()};
    if (int rv =
            gnutls_certificate_set_x509_key(config->credentials_, chain, 1, config->key_->key());
        rv < 0) {
        return fail(tls_error("ключи TLS", rv));
    }
    return std::shared_ptr<const ServerCryptoConfig>(std::move(config));
}

// The body runs before the members are destroyed, so the credentials are gone before the config
// lets go of its certificate and key.
ServerCryptoConfig::~ServerCryptoConfig() {
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
    if (priority_ != nullptr) {
        gnutls_priority_deinit(priority_);
    }
}

Result<std::shared_ptr<const ClientCryptoConfig>> ClientCryptoConfig::create(
    std::vector<std::string> alpn, std::optional<std::string> trust_anchors_pem) {
    QV_TRY(load_tls());
    std::shared_ptr<ClientCryptoConfig> config(new ClientCryptoConfig());
    config->alpn_ = std::move(alpn);
    config->priority_ = QV_TRY(make_priority());
    if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv != 0) {
        return fail(tls_error("ключи TLS", rv));
    }
    if (trust_anchors_pem) {
        const gnutls_datum_t pem{
            reinterpret_cast<unsigned char*>(const_cast<char*>(trust_anchors_pem->data())),
            static_cast<unsigned>(trust_anchors_pem->size())};
        // Returns the number of certificates loaded, or a negative code. Zero is turned into an
        // error below, so a PEM text without any certificate makes creation fail instead of giving
        // a config that trusts nothing.
        const int added =
            gnutls_certificate_set_x509_trust_mem(config->credentials_, &pem, GNUTLS_X509_FMT_PEM);
        if (added <= 0) {
            return fail(tls_error("доверенные сертификаты",
                                  added == 0 ? GNUTLS_E_NO_CERTIFICATE_FOUND : added));
        }
        // Set only once at least one anchor is loaded; make_client_session reads it to decide
        // whether the chain is verified.
        config->verify_ = true;
    }
    return std::shared_ptr<const ClientCryptoConfig>(std::move(config));
}

ClientCryptoConfig::~ClientCryptoConfig() {
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
    if (priority_ != nullptr) {
        gnutls_priority_deinit(priority_);
    }
}

// The caller owns the returned session and must release it with gnutls_deinit. GnuTLS keeps only a
// pointer to the credentials, so `config` must outlive the session.
Result<gnutls_session_t> make_server_session(const ServerCryptoConfig& config,
                                             ngtcp2_crypto_conn_ref* conn_ref,
                                             bool announce_grease_quic_bit) {
    gnutls_session_t session = nullptr;
    // QUIC does not use the EndOfEarlyData message, so it is turned off. Session tickets are not
    // sent by themselves after the handshake.
    if (int rv = gnutls_init(
            &session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET);
        rv != 0) {
        return fail(tls_error("сеанс TLS", rv));
    }
    // The steps run inside a lambda so that a failure in any of them reaches the single
    // gnutls_deinit below.
    auto result = [&]() -> Status {
        if (int rv = gnutls_priority_set(session, config.priority()); rv != 0) {
            return fail(tls_error("набор шифров TLS", rv));
        }
        QV_TRY(wire_to_quic(session, conn_ref, announce_grease_quic_bit));
        if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials());
            rv != 0) {
            return fail(tls_error("ключи TLS", rv));
        }
        // The client is not asked for a certificate, so first_peer_certificate finds nothing on a
        // server session.
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
        return set_alpn(session, config.alpn());
    }();
    if (!result) {
        gnutls_deinit(session);
        return fail(std::move(result).error());
    }
    return session;
}

// Follows the same ownership rules as make_server_session, and adds the server name and, if the
// config has trust anchors, the check of the certificate chain.
Result<gnutls_session_t> make_client_session(const ClientCryptoConfig& config,
                                             ngtcp2_crypto_conn_ref* conn_ref,
                                             const std::string& server_name,
                                             bool announce_grease_quic_bit) {
    gnutls_session_t session = nullptr;
    if (int rv =
            gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
        rv != 0) {
        return fail(tls_error("сеанс TLS", rv));
    }
    const std::string& name = server_name;
    auto result = [&]() -> Status {
        if (int rv = gnutls_priority_set(session, config.priority()); rv != 0) {
            return fail(tls_error("набор шифров TLS", rv));
        }
        QV_TRY(wire_to_quic(session, conn_ref, announce_grease_quic_bit));
        if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials());
            rv != 0) {
            return fail(tls_error("ключи TLS", rv));
        }
        if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
            rv != 0) {
            return fail(tls_error("имя сервера TLS", rv));
        }
        // A failed check ends the handshake, and certificate_refusal can then give the reason.
        // Without anchors no check is set up, and certificate_refusal reports nothing.
        if (config.verifies_certificate()) {
            // The chain only: the name on the wire is not the name the certificate is for.
            gnutls_session_set_verify_cert(session, nullptr, 0);
        }
        return set_alpn(session, config.alpn());
    }();
    if (!result) {
        gnutls_deinit(session);
        return fail(std::move(result).error());
    }
    return session;
}

// Walks the list entry by entry, each an id, a length and that many bytes of value, and copies the
// kept ones byte for byte, so their order and encoding stay the same. For 04 01 0A 6A B2 00 01 01
// 05 the entries start at 0, 3 and 6; the middle one is dropped, leaving 04 01 0A 01 01 05. An
// empty list gives an empty result.
std::vector<uint8_t> without_grease_quic_bit(std::span<const uint8_t> parameters) {
    std::vector<uint8_t> kept;
    kept.reserve(parameters.size());
    size_t offset = 0;
    while (offset < parameters.size()) {
        const size_t start = offset;
        uint64_t id = 0;
        uint64_t length = 0;
        // The length is compared with the bytes left rather than added to `offset`, since a varint
        // can be as large as 2^62 - 1. Past this test it is known to fit in size_t, which the cast
        // below relies on.
        if (!read_varint(parameters, offset, id) || !read_varint(parameters, offset, length) ||
            parameters.size() - offset < length) {
            // Damaged: left for ngtcp2 to refuse as it stands.
            return {parameters.begin(), parameters.end()};
        }
        offset += static_cast<size_t>(length);
        if (id != kGreaseQuicBitParameter) {
            kept.insert(kept.end(), parameters.begin() + static_cast<ptrdiff_t>(start),
                        parameters.begin() + static_cast<ptrdiff_t>(offset));
        }
    }
    return kept;
}

std::optional<std::string> certificate_refusal(gnutls_session_t session) {
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    // The status is a set of failure bits: zero means the check passed, and all bits set is what
    // GnuTLS returns when no check ran.
    if (status == 0 || status == static_cast<unsigned>(-1)) {
        return std::nullopt;
    }
    return certificate_status_text(status);
}

// Answers false also when the bytes cannot be parsed as a certificate, so the caller cannot tell
// that case from a name that does not match.
bool certificate_is_for(std::span<const uint8_t> der, const std::string& name) {
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) < 0) {
        return false;
    }
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                               static_cast<unsigned>(der.size())};
    bool matches = false;
    if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) >= 0) {
        std::error_code error;
        // Whether the text parses as an address decides the kind of check; a parse error just
        // means a DNS name and is not reported.
        const auto address = asio::ip::make_address(name, error);
        if (error) {
            matches = gnutls_x509_crt_check_hostname2(certificate, name.c_str(), 0) != 0;
        } else if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            matches = gnutls_x509_crt_check_ip(certificate, bytes.data(),
                                               static_cast<unsigned>(bytes.size()), 0) != 0;
        } else {
            const auto bytes = address.to_v6().to_bytes();
            matches = gnutls_x509_crt_check_ip(certificate, bytes.data(),
                                               static_cast<unsigned>(bytes.size()), 0) != 0;
        }
    }
    gnutls_x509_crt_deinit(certificate);
    return matches;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    // Before a protocol is agreed the call fails and the result is empty. Otherwise the name is
    // copied by its size, as it is not null-terminated.
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

std::optional<std::vector<uint8_t>> first_peer_certificate(gnutls_session_t session) {
    unsigned count = 0;
    // The list belongs to the session, so the bytes are copied out and stay usable after the
    // session is gone. The peer's own certificate comes first, and its DER form can go straight to
    // certificate_is_for.
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates == nullptr || count == 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(certificates[0].data, certificates[0].data + certificates[0].size);
}

}  // namespace quorvane::net::quic
