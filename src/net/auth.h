// The password exchange between viewer and host, bound to the TLS session,
// and the viewer's device identity proof.
//
// The viewer runs two SPAKE2 exchanges (one-time and permanent password) with
// the typed password; the host answers with one per password of its own.
// Confirmation MACs over the TLS exporter prove the keys match on this very
// connection; the identity proof signs the exporter with the device key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/device_key.h"
#include "net/keying_material.h"
#include "net/quic/connection.h"
#include "net/spake2.h"
#include "proto/frame_stream.h"
#include "proto/session_messages.h"

namespace quorvane::net {

inline constexpr std::string_view viewer_role = "quorvane-viewer";
inline constexpr std::string_view host_role = "quorvane-host";
inline constexpr std::string_view auth_exporter_label = "EXPORTER-quorvane-auth";
// The signed text, with its terminating zero byte: 28 bytes.
inline constexpr std::string_view viewer_identity_text{"Quorvane viewer identity v1\0", 28};
inline constexpr std::string_view identity_proof_magic_bytes = "QVI1";

inline constexpr size_t exporter_output_size = 32;
inline constexpr size_t confirm_mac_size = 32;
inline constexpr size_t identity_proof_min_size = 100;
inline constexpr size_t identity_proof_max_size = 500;
inline constexpr size_t identity_name_max_chars = 100;
inline constexpr size_t login_frame_max_body = 1024;

using ExporterOutput = std::array<uint8_t, exporter_output_size>;
using ConfirmMac = std::array<uint8_t, confirm_mac_size>;

// This device as it proves itself to hosts.
struct ViewerIdentity {
    std::shared_ptr<const DeviceKey> key;
    std::string name;
};

// The process-wide identity: set once; a later value is dropped (false).
bool set_viewer_identity(ViewerIdentity identity);
// The process's identity, or null when none was set.
const ViewerIdentity* viewer_identity();

Spake2Start spake_start_viewer(std::string_view password);
Spake2Start spake_start_host(std::string_view password);

// The exporter output for the viewer role, or "не удалось получить ключ TLS-сессии".
quorvane::Result<ExporterOutput> auth_exporter(const KeyingMaterialExporter& connection);
// HMAC-SHA256 under the SPAKE2 key over the role and the exporter output for
// that role.
quorvane::Result<ConfirmMac> confirm_mac(std::string_view role, const Spake2Key& key,
                                         const KeyingMaterialExporter& connection);
// Whether `mac` is that MAC, compared in constant time.
quorvane::Result<bool> check_confirm_mac(std::string_view role, const Spake2Key& key,
                                         const KeyingMaterialExporter& connection,
                                         std::span<const uint8_t> mac);

void identity_proof_magic(std::vector<uint8_t>& out);
// Appends "QVI1", the public key, the signature over the identity text and
// the exporter output, and the first 100 characters of the name.
void append_identity_proof(std::vector<uint8_t>& out, const DeviceKey& key,
                           const ExporterOutput& exporter, std::string_view name);
// The device identity (64 lower-case hex digits of the key) when the
// signature holds, else "Зритель не подтвердил идентификатор устройства".
quorvane::Result<std::string> verify_viewer_identity(std::span<const uint8_t> public_key,
                                                     std::span<const uint8_t> signature,
                                                     const ExporterOutput& exporter);

// How long a viewer gives `authenticate_viewer`, from the moment its control stream is
// open until `SessionInfo` has come. A host keeps every wait of its own in the login
// (the spacing of password attempts) inside it, so the owner is never timed out by it.
inline constexpr std::chrono::seconds kViewerLoginDeadline{15};

// The viewer's side on the control stream it opened: the host's
// `SessionInfo`, or `PasswordRejected` when the host refused the password, or
// a `Terminal` error when the host refused for another reason, runs another
// version, or failed to confirm the password. Every argument must outlive
// the exchange.
asio::awaitable<quorvane::Result<quorvane::proto::SessionInfo>> authenticate_viewer(
    const KeyingMaterialExporter& connection, quorvane::proto::FrameOutput& send,
    quorvane::proto::FrameInput& recv, std::string_view password,
    const ViewerIdentity* identity = viewer_identity());

// The host's side, after its caller read the viewer's `Hello2` and checked
// its version. A wrong password is an outcome, not an error.
struct HostPasswords {
    std::string one_time;
    std::optional<std::string> permanent;
};
enum class AdmittingPassword { OneTime, Permanent };
struct ViewerAdmitted {
    AdmittingPassword password = AdmittingPassword::OneTime;
    std::optional<std::string> device;  // 64 hex digits of the proved key
    std::optional<std::string> name;
};
// Neither password matched; "Неверный пароль" has been sent to the viewer.
struct WrongPassword {};
using HostExchangeOutcome = std::variant<ViewerAdmitted, WrongPassword>;

asio::awaitable<quorvane::Result<HostExchangeOutcome>> host_password_exchange(
    const KeyingMaterialExporter& connection, quorvane::proto::FrameOutput& send,
    quorvane::proto::FrameInput& recv, const quorvane::proto::ViewerMessage::Hello2& viewer_hello,
    const HostPasswords& passwords);

// A SPAKE2 key that is wiped when it goes, however the exchange ends; a move wipes the key it
// leaves behind.
struct WipedKey {
    Spake2Key key{};
    WipedKey() = default;
    WipedKey(WipedKey&& other) noexcept;
    WipedKey& operator=(WipedKey&& other) noexcept;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey();
};

// The same exchange in two steps, for a host that lets the viewer's guess be compared only on
// its turn: the first answers the viewer's `Hello2` and reads its login frame, which tells
// nothing of the password by itself; the second compares and answers.
class HostLoginFrame {
  private:
    friend asio::awaitable<quorvane::Result<HostLoginFrame>> host_read_login_frame(
        quorvane::proto::FrameOutput& send, quorvane::proto::FrameInput& recv,
        const quorvane::proto::ViewerMessage::Hello2& viewer_hello, const HostPasswords& passwords);
    friend asio::awaitable<quorvane::Result<HostExchangeOutcome>> host_compare_passwords(
        const KeyingMaterialExporter& connection, quorvane::proto::FrameOutput& send,
        const HostLoginFrame& frame);
    friend std::optional<std::string> proved_device(const KeyingMaterialExporter& connection,
                                                    const HostLoginFrame& frame);
    friend std::optional<std::string> named_device(const HostLoginFrame& frame);
    WipedKey key_once_;
    WipedKey key_permanent_;
    bool has_permanent_ = false;
    quorvane::proto::ViewerMessage::Confirm2 confirm_;
    // What followed `Confirm2` in the frame: the identity proof, if any.
    std::vector<uint8_t> proof_;
};

asio::awaitable<quorvane::Result<HostLoginFrame>> host_read_login_frame(
    quorvane::proto::FrameOutput& send, quorvane::proto::FrameInput& recv,
    const quorvane::proto::ViewerMessage::Hello2& viewer_hello, const HostPasswords& passwords);
asio::awaitable<quorvane::Result<HostExchangeOutcome>> host_compare_passwords(
    const KeyingMaterialExporter& connection, quorvane::proto::FrameOutput& send,
    const HostLoginFrame& frame);

// The device whose identity proof the frame carries, checked ahead of the comparison so that
// the host knows the viewer's device before its turn; nothing when the frame proves none (a
// faulty proof is refused by the comparison).
std::optional<std::string> proved_device(const KeyingMaterialExporter& connection,
                                         const HostLoginFrame& frame);
// The device the frame's identity proof names, unchecked: what it costs nothing to look up
// before deciding whether the proof is worth checking.
std::optional<std::string> named_device(const HostLoginFrame& frame);

// The exporter of a QUIC connection; the connection must outlive it.
class ConnectionKeyingMaterial final : public KeyingMaterialExporter {
  public:
    explicit ConnectionKeyingMaterial(const quic::Connection& connection);
    quorvane::Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context) const override;

  private:
    const quic::Connection& connection_;
};

// Both sides on a QUIC connection and its control stream.
asio::awaitable<quorvane::Result<quorvane::proto::SessionInfo>> authenticate_viewer(
    const quic::Connection& connection, quic::SendStream& send, quic::RecvStream& recv,
    std::string_view password, const ViewerIdentity* identity = viewer_identity());
asio::awaitable<quorvane::Result<HostExchangeOutcome>> host_password_exchange(
    const quic::Connection& connection, quic::SendStream& send, quic::RecvStream& recv,
    const quorvane::proto::ViewerMessage::Hello2& viewer_hello, const HostPasswords& passwords);

}  // namespace quorvane::net
