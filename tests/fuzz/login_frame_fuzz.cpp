// The host's reading of a viewer's login frame before login: the password guesses and the
// identity proof behind them, which the host looks into (`named_device`) before it decides
// whether to check them. The first byte chooses the frame's shape and which guesses are right;
// the rest is the hostile part. Properties: only a framed proof names a device, and only by the
// key it carries; a proof is proved only for the one key whose secret exists here, with its one
// signature; nothing is admitted for a wrong guess or for a proof that does not hold.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/hex.h"
#include "fuzz_check.h"
#include "net/auth.h"
#include "proto/frames.h"
#include "support/proto/memory_stream.h"

namespace {

using namespace quorvane;
using namespace quorvane::net;
using proto::Bytes;
using proto::HostMessage;
using proto::ViewerMessage;

constexpr const char* kTarget = "login_frame_fuzz";
constexpr std::string_view kOneTimePassword = "482913";
constexpr std::string_view kPermanentPassword = "постоянный-пароль";
// Frames are a u32 little-endian length and the message.
constexpr size_t kFrameHeaderSize = 4;

[[noreturn]] void fault(const char* what) {
    fuzz::fault(kTarget, what);
}

// A TLS session's exporter with a fixed secret: the same connection on every run, so that the
// genuine proof below stays the one a viewer would send on it.
class FixedSession final : public KeyingMaterialExporter {
  public:
    Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context) const override {
        std::string input = "fixed session";
        input.append(label);
        input.push_back('\0');
        input.append(context.begin(), context.end());
        std::vector<uint8_t> output(crypto_hash_sha256_BYTES);
        crypto_hash_sha256(output.data(), reinterpret_cast<const uint8_t*>(input.data()),
                           input.size());
        output.resize(length);
        return output;
    }
};

const FixedSession& session() {
    static const FixedSession fixed;
    return fixed;
}

// The one device whose secret exists here, and its proof on the fixed session.
struct RealDevice {
    DeviceKey key = DeviceKey::from_seed(std::span<const uint8_t, 32>(seed));
    std::vector<uint8_t> proof;
    static constexpr std::array<uint8_t, 32> seed{7, 1, 7, 1};

    RealDevice() {
        auto exporter = auth_exporter(session());
        if (!exporter) {
            fault("the fixed session has no exporter");
        }
        append_identity_proof(proof, key, *exporter, "Ноутбук");
    }
};

const RealDevice& real_device() {
    static const RealDevice device;
    return device;
}

// A stream whose input is made when the host first reads it, from what the host wrote by
// then (its `Hello2`), as a viewer answers only after it has read the host's half.
class AnsweringStream final : public test::MemoryStream {
  public:
    using Answer = std::function<Bytes(std::span<const uint8_t> written)>;
    explicit AnsweringStream(Answer answer) : answer_(std::move(answer)) {}

    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override {
        if (answer_) {
            const Bytes body = std::exchange(answer_, nullptr)(written());
            const auto length = static_cast<uint32_t>(body.size());
            const std::array<uint8_t, kFrameHeaderSize> header{
                static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
            feed(header);
            feed(body);
        }
        co_return co_await test::MemoryStream::read_until_full(buffer);
    }

  private:
    Answer answer_;
};

template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
        asio::detached);
    io.run();
    if (!result) {
        fault("an exchange in memory did not finish");
    }
    return std::move(*result);
}

bool is_lower_hex_key(const std::string& text) {
    return text.size() == 2 * ed25519_public_key_size &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_framed(std::span<const uint8_t> proof) {
    return proof.size() >= identity_proof_min_size && proof.size() <= identity_proof_max_size &&
           std::equal(identity_proof_magic_bytes.begin(), identity_proof_magic_bytes.end(),
                      proof.begin());
}

// The MAC a viewer that knows `password` sends in the exchange the host's `spake` started, or
// one that cannot match when `right` is false.
Bytes guess_mac(bool right, Spake2Start& viewer, std::span<const uint8_t> host_message) {
    if (!right) {
        return Bytes(confirm_mac_size, 0x5a);
    }
    auto key = viewer.state.finish(host_message);
    if (!key) {
        fault("the viewer's half of the exchange failed");
    }
    auto mac = confirm_mac(viewer_role, *key, session());
    if (!mac) {
        fault("no MAC on the fixed session");
    }
    return {mac->begin(), mac->end()};
}

enum class Shape { AfterConfirm, AfterMagic, OverRealProof, WholeBody };

// The frame's body: a `Confirm2` with the chosen guesses and hostile bytes after it, hostile
// bytes over the real device's proof, or hostile bytes alone.
Bytes login_body(Shape shape, fuzz::InputReader& input, Bytes mac_once, Bytes mac_permanent) {
    const auto rest = input.rest();
    if (shape == Shape::WholeBody) {
        return {rest.begin(), rest.end()};
    }
    Bytes body =
        proto::encode_viewer_message(ViewerMessage::Confirm2{std::move(mac_once), mac_permanent});
    switch (shape) {
        case Shape::AfterConfirm:
            body.insert(body.end(), rest.begin(), rest.end());
            break;
        case Shape::AfterMagic:
            identity_proof_magic(body);
            body.insert(body.end(), rest.begin(), rest.end());
            break;
        case Shape::OverRealProof: {
            const size_t at = input.byte();
            const bool cut = (at & 1) != 0;
            const auto over = input.rest();
            Bytes proof = real_device().proof;
            if (proof.size() < at + over.size() || cut) {
                proof.resize(at + over.size());
            }
            std::copy(over.begin(), over.end(), proof.begin() + static_cast<std::ptrdiff_t>(at));
            body.insert(body.end(), proof.begin(), proof.end());
            break;
        }
        case Shape::WholeBody:
            break;
    }
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input({data, size});
    const uint8_t choice = input.byte();
    const auto shape = static_cast<Shape>(choice & 3);
    const bool once_right = (choice & 4) != 0;
    const bool permanent_right = (choice & 8) != 0;
    HostPasswords passwords{std::string(kOneTimePassword), std::string(kPermanentPassword)};
    if ((choice & 16) != 0) {
        passwords.permanent.reset();
    }

    auto viewer_once = spake_start_viewer(kOneTimePassword);
    auto viewer_permanent = spake_start_viewer(kPermanentPassword);
    const ViewerMessage::Hello2 hello{
        proto::kProtocolVersion,
        {viewer_once.message.begin(), viewer_once.message.end()},
        {viewer_permanent.message.begin(), viewer_permanent.message.end()}};

    Bytes body;
    AnsweringStream stream([&](std::span<const uint8_t> written) {
        const auto answer =
            written.size() > kFrameHeaderSize
                ? proto::decode_message<HostMessage>(written.subspan(kFrameHeaderSize))
                : Result<proto::Decoded<HostMessage>>(fail("nothing written"));
        const auto* host_hello = answer ? answer->value.get<HostMessage::Hello2>() : nullptr;
        if (host_hello == nullptr) {
            fault("the host did not open with its Hello2");
        }
        body =
            login_body(shape, input, guess_mac(once_right, viewer_once, host_hello->spake_once),
                       guess_mac(permanent_right, viewer_permanent, host_hello->spake_permanent));
        return body;
    });

    auto read = run(host_read_login_frame(stream, stream, hello, passwords));
    const auto decoded = proto::decode_message<ViewerMessage>(body);
    const bool is_login = decoded && decoded->value.get<ViewerMessage::Confirm2>() != nullptr;
    if (read.has_value() != is_login) {
        fault("the host read a login frame other than a Confirm2 and what follows it");
    }
    if (!read) {
        return 0;
    }
    const std::span<const uint8_t> proof = decoded->rest;

    const auto named = named_device(*read);
    if (named.has_value() != is_framed(proof)) {
        fault("a device was named by other than a framed proof");
    }
    if (named && (!is_lower_hex_key(*named) ||
                  *named != hex_string(proof.subspan(4, ed25519_public_key_size)))) {
        fault("the named device is not the key the proof carries");
    }

    const auto& real = real_device();
    const auto proved = proved_device(session(), *read);
    if (proved) {
        if (proved != named) {
            fault("a proof proved a device other than the one it named");
        }
        if (*proved != hex_string(real.key.public_key()) ||
            !std::equal(proof.begin() + 4, proof.begin() + identity_proof_min_size,
                        real.proof.begin() + 4)) {
            fault("a proof held without the device's own signature");
        }
    } else if (is_framed(proof) &&
               std::equal(proof.begin(), proof.begin() + identity_proof_min_size,
                          real.proof.begin())) {
        fault("the real device's proof was not proved");
    }

    test::MemoryStream answer;
    auto compared = run(host_compare_passwords(session(), answer, *read));
    const bool password_right =
        shape != Shape::WholeBody &&
        (once_right || (permanent_right && passwords.permanent.has_value()));
    if (!compared) {
        if (compared.error().full().empty()) {
            fault("a refusal without a text");
        }
        return 0;
    }
    if (std::holds_alternative<WrongPassword>(*compared) == password_right) {
        fault(password_right ? "a right guess was refused" : "a wrong guess was admitted");
    }
    if (const auto* admitted = std::get_if<ViewerAdmitted>(&*compared)) {
        if (admitted->device != proved || (!proof.empty() && !proved)) {
            fault("a viewer was admitted with a proof that does not hold");
        }
        const auto expected =
            once_right ? AdmittingPassword::OneTime : AdmittingPassword::Permanent;
        if (admitted->password != expected) {
            fault("a viewer was admitted by the wrong password");
        }
    }
    return 0;
}
