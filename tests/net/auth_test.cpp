/*
 * Plays both ends of the password exchange in memory, on one io_context and one thread. Connection
 * joins two Sides by a crossed pair of channels and runs a viewer functor against a host functor
 * until both have ended. ViewerRun and HostRun call the real exchange, while ScriptedViewer and
 * ScriptedHost follow it by hand to send what the real end would not. The functors keep their
 * results in members, so tests pass them by std::ref and read them after the run. Each Side's
 * exporter hashes a session secret, which stands in for the TLS binding.
 */
#include "net/auth.h"

#include "common/hex.h"
#include "net/session_errors.h"
#include "proto/frames.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace quorvane::net {
namespace {

using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::Status;
using quorvane::proto::HostMessage;
using quorvane::proto::SessionInfo;
using quorvane::proto::ViewerMessage;

using Pipe = asio::experimental::channel<void(asio::error_code, std::vector<uint8_t>)>;

// One end of a bidirectional stream in memory: what one end writes, the other
// reads. Closing an end's sending side makes the other's reads end early.
class PipeEnd : public quorvane::proto::FrameStream {
  public:
    // Both ends hold the same two channels with the roles swapped, hence the shared ownership.
    PipeEnd(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    // Serves reads of any size from writes of any size. If the peer writes 71 bytes and 4 are
    // asked for, the whole chunk is taken, 4 bytes are returned and 67 wait in pending_ for the
    // next call.
    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override {
        while (pending_.size() < buffer.size()) {
            auto [error, chunk] =
                co_await in_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            // A closed channel is not reported as an error: the loop ends and the caller gets a
            // count below the buffer's size, zero if nothing was left. Chunks sent before the
            // close are still received first.
            if (error) {
                break;
            }
            pending_.insert(pending_.end(), chunk.begin(), chunk.end());
        }
        const size_t read = std::min(pending_.size(), buffer.size());
        std::copy_n(pending_.begin(), read, buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(read));
        co_return read;
    }
    asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
        // Recorded before the send, so a write that then fails is listed too.
        written.emplace_back(bytes.begin(), bytes.end());
        auto [error] = co_await out_->async_send(asio::error_code{}, written.back(),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            co_return quorvane::fail("поток закрыт", ErrorKind::Closed);
        }
        co_return Status{};
    }
    // Closes the outgoing channel alone; this end can go on reading what the other sends.
    void close() { out_->close(); }

    // Every write, each a whole frame here.
    std::vector<std::vector<uint8_t>> written;

  private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    // Bytes taken from the channel but not yet asked for. They come before anything still in the
    // channel, so new chunks go to the back and reads take from the front.
    std::vector<uint8_t> pending_;
};

// The exporter of one side of a TLS session: a hash of a session secret that
// the test picks, so two sides agree only when they share it.
class TestSession : public KeyingMaterialExporter {
  public:
    explicit TestSession(std::string secret) : secret_(std::move(secret)) {}

    // Hashes the secret, the label and the context with SHA-256. A change in any of them changes
    // the output, so proofs made under one secret do not verify under another.
    Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context) const override {
        if (broken) {
            return quorvane::fail("exporter");
        }
        // The zero bytes mark where the secret and the label end; without them, characters moved
        // from one to the other would give the same hash.
        std::string input = secret_ + '\0' + std::string(label) + '\0';
        input.append(context.begin(), context.end());
        std::vector<uint8_t> output(crypto_hash_sha256_BYTES);
        crypto_hash_sha256(output.data(), reinterpret_cast<const uint8_t*>(input.data()),
                           input.size());
        // The digest has 32 bytes: a smaller length cuts it, a larger one would be filled up with
        // zeros.
        output.resize(length);
        return output;
    }

    // When set, each export fails, which lets a test reach the error path of one side alone.
    bool broken = false;

  private:
    std::string secret_;
};

// One side of a connection: its session and its end of the control stream.
struct Side {
    TestSession session;
    PipeEnd stream;
};

struct Connection {
    // Declared before the sides, so it outlives the channels they hold, which are bound to it.
    asio::io_context io;
    std::unique_ptr<Side> viewer;
    std::unique_ptr<Side> host;

    // The default equals the viewer's secret, so both exporters agree. Any other value gives the
    // host a session that differs from the viewer's.
    explicit Connection(std::string host_session = "session-1") {
        // Up to 16 chunks wait in a channel, so an end can write its few frames without the other
        // reading at that moment.
        auto to_host = std::make_shared<Pipe>(io, 16);
        auto to_viewer = std::make_shared<Pipe>(io, 16);
        // The viewer reads to_viewer and writes to_host; the host below gets them the other way
        // round.
        viewer = std::make_unique<Side>(TestSession("session-1"), PipeEnd(to_viewer, to_host));
        host = std::make_unique<Side>(TestSession(std::move(host_session)),
                                      PipeEnd(to_host, to_viewer));
    }

    // Runs both sides to their ends; each side closes its sending direction
    // when it is done, as a finished stream would.
    template <class ViewerSide, class HostSide>
    void run(ViewerSide viewer_side, HostSide host_side) {
        // The lambdas refer to run's own parameters. That holds because run stays in io.run()
        // until the coroutines are done.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await viewer_side(*viewer);
                // Without the close, a host still waiting for a frame would never be resumed, for
                // instance after the viewer gave up on an error. With it, the host's read ends
                // early and its side can finish.
                viewer->stream.close();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await host_side(*host);
                host->stream.close();
            },
            asio::detached);
        io.run();
    }
};

const SessionInfo test_info{"компьютер", 1920, 1080, {}, "libx264", 0x0b6f};

std::shared_ptr<const DeviceKey> new_key() {
    auto key = load_device_key();
    EXPECT_TRUE(key);
    return std::make_shared<const DeviceKey>(std::move(*key));
}

// Awaited operands in these coroutines are named locals: GCC 12 destroys some
// temporaries of a co_await expression twice.
asio::awaitable<void> send_host(Side& side, HostMessage message) {
    auto sent = co_await quorvane::proto::write_host_message(side.stream, message);
    EXPECT_TRUE(sent);
}

// Takes the message by value, as send_host does, so it lives in this coroutine's frame while the
// write is suspended.
asio::awaitable<void> send_viewer(Side& side, ViewerMessage message) {
    auto sent = co_await quorvane::proto::write_viewer_message(side.stream, message);
    EXPECT_TRUE(sent);
}

// Gives nullopt when no whole frame arrives, which a test may expect. A frame that arrives but
// does not decode is a test failure.
asio::awaitable<std::optional<ViewerMessage>> receive_viewer(Side& side) {
    auto frame = co_await quorvane::proto::read_frame(side.stream);
    if (!frame) {
        co_return std::nullopt;
    }
    auto message = quorvane::proto::decode_viewer_message(*frame);
    EXPECT_TRUE(message);
    co_return std::move(*message);
}

quorvane::proto::Bytes bytes_of(const Spake2Message& message) {
    return {message.begin(), message.end()};
}

// The host session's part around the exchange: read and check `Hello2`, run
// the exchange, and send `SessionInfo` on success.
struct HostRun {
    // The one-time password comes first, then the optional permanent one.
    HostPasswords passwords;
    // Empty until the exchange has ended. After that an error means the exchange broke off, and a
    // value holds either ViewerAdmitted or WrongPassword: a wrong password is a regular outcome,
    // not an error.
    std::optional<Result<HostExchangeOutcome>> outcome;
    // The device the login frame proved ahead of the comparison.
    std::optional<std::string> proved;

    // Runs the exchange in its two steps, reading the login frame and then comparing the
    // passwords, so that proved_device can be asked in between, before it is known whether the
    // password is right.
    asio::awaitable<void> operator()(Side& side) {
        auto first = co_await receive_viewer(side);
        const auto& hello = *first->get<ViewerMessage::Hello2>();
        EXPECT_EQ(hello.version, 2u);
        // The stream is passed twice because one PipeEnd serves as both the sending and the
        // receiving direction.
        auto frame = co_await host_read_login_frame(side.stream, side.stream, hello, passwords);
        if (!frame) {
            // A login frame that could not be read or accepted ends the host's side: proved stays
            // empty, nothing more is sent, and the viewer sees the stream close.
            outcome = Result<HostExchangeOutcome>(fail(std::move(frame).error()));
            co_return;
        }
        proved = proved_device(side.session, *frame);
        outcome = co_await host_compare_passwords(side.session, side.stream, *frame);
        // The outer check is for a completed exchange, the inner one for admission. Sending
        // SessionInfo after WrongPassword would let the viewer take a refusal for success.
        if (*outcome && std::holds_alternative<ViewerAdmitted>(**outcome)) {
            const HostMessage info = HostMessage::SessionInfo{test_info};
            co_await send_host(side, info);
        }
    }
    // Call it only after asserting that outcome holds a value; it throws if that value is
    // WrongPassword.
    const ViewerAdmitted& admitted() const { return std::get<ViewerAdmitted>(outcome->value()); }
};

struct ViewerRun {
    std::string password;
    // Not owned: the test keeps the identity alive for the whole run. Null sends the login frame
    // without a device proof.
    const ViewerIdentity* identity = nullptr;
    std::optional<Result<SessionInfo>> result;

    asio::awaitable<void> operator()(Side& side) {
        result = co_await authenticate_viewer(side.session, side.stream, side.stream, password,
                                              identity);
    }
};

TEST(PasswordExchange, OneTimeAndPermanentPasswordsAdmit) {
    // The second case shows that a space, tab, CR, LF, no-break space and ideographic space all
    // drop out of the typed text, leaving "k7m2px". The last one types the permanent password
    // without its space and is still admitted, so the host's stored password is compared without
    // spaces as well. The third has both passwords set and must name the one that matched.
    struct Case {
        std::string typed;
        std::optional<std::string> permanent;
        AdmittingPassword expected;
    } cases[] = {
        {"k7m2px", std::nullopt, AdmittingPassword::OneTime},
        {" k7 m2\tp\r\nx\u00a0\u3000", std::nullopt, AdmittingPassword::OneTime},
        {"k7m2px", "долгий пароль", AdmittingPassword::OneTime},
        {"долгийпароль", "долгий пароль", AdmittingPassword::Permanent},
    };
    for (const auto& c : cases) {
        Connection connection;
        ViewerRun viewer{c.typed};
        HostRun host{{"k7m2px", c.permanent}};
        // run takes its functors by value; without std::ref the results would land in copies.
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome && *host.outcome) << c.typed;
        EXPECT_EQ(host.admitted().password, c.expected);
        EXPECT_FALSE(host.admitted().device);
        EXPECT_FALSE(host.admitted().name);
        ASSERT_TRUE(viewer.result && *viewer.result) << viewer.result->error().full();
        EXPECT_EQ(**viewer.result, test_info);
        // Without an identity the login frame is the bare Confirm2: 4 + 67 bytes.
        ASSERT_EQ(connection.viewer->stream.written.size(), 2u);
        // The viewer writes twice: Hello2 is entry 0, the login frame entry 1.
        EXPECT_EQ(connection.viewer->stream.written[1].size(), 71u);
    }
}

TEST(PasswordExchange, WrongPasswordIsRejected) {
    // The viewer must get the same error whether or not a permanent password is set, so the
    // refusal does not tell it which passwords exist.
    for (std::optional<std::string> permanent :
         {std::optional<std::string>{}, std::optional<std::string>{"постоянный1"}}) {
        Connection connection;
        ViewerRun viewer{"k7m2pz"};
        HostRun host{{"k7m2px", permanent}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome && *host.outcome);
        // The host's Result is a success here; only the variant inside says that no password
        // matched.
        EXPECT_TRUE(std::holds_alternative<WrongPassword>(**host.outcome));
        ASSERT_TRUE(viewer.result);
        ASSERT_FALSE(*viewer.result);
        EXPECT_TRUE(viewer.result->error().is(quorvane::net::kPasswordRejected));
        EXPECT_EQ(viewer.result->error().full(), "Неверный пароль");
    }
}

TEST(PasswordExchange, DeviceIdentityIsProvedWithItsName) {
    const auto key = new_key();
    std::string cyrillic_100;
    for (int i = 0; i < 100; ++i) {
        // This letter takes two bytes in UTF-8, so the string has 100 characters but 200 bytes. It
        // tells a limit in characters from one in bytes.
        cyrillic_100 += "ж";
    }
    struct Case {
        std::string name;
        std::optional<std::string> expected_name;
        // Bytes that the proof adds to the login frame: 100 fixed ones and the name as sent. The
        // first name goes out untrimmed, 2 + 29 + 2 = 33 bytes, and is trimmed only on arrival.
        // Names over 100 characters are cut before sending: 101 two-byte letters become 100, so
        // 100 + 200 = 300. A name of blanks still travels, in 4 bytes, but arrives as no name.
        size_t proof_size;
    } cases[] = {
        {"  Рабочий ноутбук \t", "Рабочий ноутбук", 100 + 33},
        {std::string(150, 'a'), std::string(100, 'a'), 200},
        {cyrillic_100 + "ж", cyrillic_100, 300},
        {" \u00a0 ", std::nullopt, 104},
        {"", std::nullopt, 100},
    };
    for (const auto& c : cases) {
        Connection connection;
        const ViewerIdentity identity{key, c.name};
        ViewerRun viewer{"k7m2px", &identity};
        HostRun host{{"k7m2px", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(viewer.result && *viewer.result) << c.name;
        ASSERT_TRUE(host.outcome && *host.outcome);
        EXPECT_EQ(host.admitted().device, quorvane::hex_string(key->public_key()));
        EXPECT_EQ(host.admitted().name, c.expected_name);
        // 71 is the size of the frame without a proof, so the first case gives 71 + 133 = 204.
        EXPECT_EQ(connection.viewer->stream.written[1].size(), 71 + c.proof_size) << c.name;
    }
}

// A viewer that follows the exchange by hand so that a test can choose the
// bytes after its Confirm2.
struct ScriptedViewer {
    std::string password;
    // Makes the raw bytes that follow Confirm2. It receives the Side so that a proof can be bound
    // to this connection's exporter.
    std::function<std::vector<uint8_t>(Side&)> proof;
    // Stays empty if the host closes the stream without a further message.
    std::optional<Result<HostMessage>> answer;

    asio::awaitable<void> operator()(Side& side) {
        // Two independent SPAKE2 runs of the same password, one against each of the host's
        // passwords. Each state must be finished with the host's message of the same run, or its
        // key will not match.
        auto once = spake_start_viewer(password);
        auto permanent = spake_start_viewer(password);
        const ViewerMessage opening =
            ViewerMessage::Hello2{2, bytes_of(once.message), bytes_of(permanent.message)};
        co_await send_viewer(side, opening);
        auto reply = co_await quorvane::proto::read_host_message(side.stream);
        const auto& hello = *reply->get<HostMessage::Hello2>();
        auto key_once = once.state.finish(hello.spake_once);
        auto key_permanent = permanent.state.finish(hello.spake_permanent);
        auto mac_once = *confirm_mac(viewer_role, *key_once, side.session);
        auto mac_permanent = *confirm_mac(viewer_role, *key_permanent, side.session);
        const ViewerMessage login = ViewerMessage::Confirm2{
            {mac_once.begin(), mac_once.end()}, {mac_permanent.begin(), mac_permanent.end()}};
        auto body = quorvane::proto::encode_viewer_message(login);
        auto tail = proof(side);
        // The tail joins the body before write_frame, so it travels inside the login frame and not
        // as a frame of its own.
        body.insert(body.end(), tail.begin(), tail.end());
        auto sent = co_await quorvane::proto::write_frame(side.stream, body);
        EXPECT_TRUE(sent);
        auto last = co_await quorvane::proto::read_host_message(side.stream);
        // An early end is the silence the tests expect. Any message, or any other error, is kept
        // so that a test notices it.
        if (last || !last.error().is(ErrorKind::EarlyEof)) {
            answer = std::move(last);
        }
    }
};

TEST(PasswordExchange, MalformedOrForeignIdentityProofIsRefused) {
    const auto key = new_key();
    auto proof_of_size = [&](size_t size, std::string_view magic = "QVI1") {
        return [=](Side& side) {
            std::vector<uint8_t> proof;
            append_identity_proof(proof, *key, *auth_exporter(side.session), std::string(400, 'n'));
            // The 400-character name is cut to 100, so a genuine proof has 200 bytes here.
            // Resizing then shortens it, as for 99, which breaks into the fixed part, or pads the
            // name with more letters, as for 501.
            proof.resize(size, 'n');
            std::copy(magic.begin(), magic.end(), proof.begin());
            return proof;
        };
    };
    // A well-formed proof by the right key, but made over the exporter of "session-2" while the
    // connection uses "session-1". It must fail on the binding and not on the format.
    auto from_other_session = [&](Side&) {
        std::vector<uint8_t> proof;
        append_identity_proof(proof, *key, *auth_exporter(TestSession("session-2")), "замена");
        return proof;
    };
    auto with_name = [&](std::string name) {
        return [=](Side& side) {
            std::vector<uint8_t> proof;
            append_identity_proof(proof, *key, *auth_exporter(side.session), "");
            // The name bytes are added after the proof was made with an empty name. The device
            // still counts as proved in this case, so the error comes from decoding the name
            // alone.
            proof.insert(proof.end(), name.begin(), name.end());
            return proof;
        };
    };
    struct Case {
        std::function<std::vector<uint8_t>(Side&)> proof;
        std::string error;
    } cases[] = {
        {proof_of_size(99), "Некорректный идентификатор зрителя"},
        {proof_of_size(501), "Некорректный идентификатор зрителя"},
        {proof_of_size(200, "QVI2"), "Некорректный идентификатор зрителя"},
        {proof_of_size(1), "Некорректный идентификатор зрителя"},
        {from_other_session, "Зритель не подтвердил идентификатор устройства"},
        {with_name("\xff\xfe"), "Tried to parse invalid utf-8"},
    };
    for (const auto& c : cases) {
        Connection connection;
        ScriptedViewer viewer{"k7m2px", c.proof};
        HostRun host{{"k7m2px", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome);
        ASSERT_FALSE(*host.outcome);
        EXPECT_EQ(host.outcome->error().full(), c.error);
        // Nor does it prove a device to the gate ahead of the comparison, unless only its
        // name is at fault.
        EXPECT_EQ(host.proved.has_value(), c.error == "Tried to parse invalid utf-8");
        // Nothing answers a refused proof: the host session decides what follows.
        EXPECT_FALSE(viewer.answer);
    }
    // The boundaries themselves pass.
    for (size_t size : {100u, 500u}) {
        // 100 bytes is a proof without a name and 500 one with 400 bytes of name.
        Connection connection;
        ScriptedViewer viewer{"k7m2px", proof_of_size(size)};
        HostRun host{{"k7m2px", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome && *host.outcome) << size;
        // For 500 all 400 letters must arrive: the cut to 100 characters is made when a proof is
        // built, not when it is read.
        EXPECT_EQ(host.admitted().name.value_or("").size(), size - 100);
        EXPECT_EQ(host.proved, host.admitted().device);
        EXPECT_TRUE(host.proved);
    }
}

// A host that answers the viewer with scripted messages after a correct
// exchange of SPAKE2 messages for the given password.
struct ScriptedHost {
    std::string password;
    // Gets the key of the one-time run, with which it can build a valid or a deliberately wrong
    // Confirm. Its messages are sent in order, and then the stream closes.
    std::function<std::vector<HostMessage>(const Spake2Key&, Side&)> after_login;
    // When set, it is sent in place of the host's Hello2 and ends the script, so after_login is
    // not called and may be empty.
    std::optional<HostMessage> first_answer;

    asio::awaitable<void> operator()(Side& side) {
        auto first = co_await receive_viewer(side);
        const auto hello = *first->get<ViewerMessage::Hello2>();
        if (first_answer) {
            co_await send_host(side, *first_answer);
            co_return;
        }
        auto once = spake_start_host(password);
        auto permanent = spake_start_host(password);
        const HostMessage reply =
            HostMessage::Hello2{2, bytes_of(once.message), bytes_of(permanent.message)};
        co_await send_host(side, reply);
        // Only the one-time run is finished, as a Confirm under that key alone is enough for the
        // viewer to go on.
        auto key = *once.state.finish(hello.spake_once);
        auto login = co_await quorvane::proto::read_frame(side.stream);
        if (!login) {
            co_return;
        }
        for (const auto& message : after_login(key, side)) {
            co_await send_host(side, message);
        }
    }
};

TEST(PasswordExchange, ViewerRefusesWhatAHostMustNotAnswer) {
    auto answers = [](std::vector<HostMessage> messages) {
        return [=](const Spake2Key&, Side&) { return messages; };
    };
    // Puts a correct Confirm in front, so the viewer accepts the host and what it refuses is the
    // message after it. With no messages it finds the stream closed, reported as 0 bytes read.
    auto confirmed_then = [](std::vector<HostMessage> messages) {
        return [=](const Spake2Key& key, Side& side) {
            auto mac = *confirm_mac(host_role, key, side.session);
            std::vector<HostMessage> out{HostMessage::Confirm{{mac.begin(), mac.end()}}};
            out.insert(out.end(), messages.begin(), messages.end());
            return out;
        };
    };
    // The key is right and only the role is wrong, so this passes only if the role is part of the
    // MAC. Otherwise a host could return the viewer's own MAC as its confirmation.
    auto bad_confirm = [](const Spake2Key& key, Side& side) {
        auto mac = *confirm_mac(viewer_role, key, side.session);  // the viewer's role, not ours
        return std::vector<HostMessage>{HostMessage::Confirm{{mac.begin(), mac.end()}}};
    };
    struct Case {
        std::optional<HostMessage> first_answer;
        std::function<std::vector<HostMessage>(const Spake2Key&, Side&)> after_login;
        std::string error;
        // Expected to be true for another version, a failed confirmation and AuthFailed at any
        // stage; false for an unexpected message, a wrong length or an early end.
        bool terminal;
    } cases[] = {
        {HostMessage::Hello2{3, {}, {}},
         {},
         "у удалённого компьютера другая версия Quorvane (3)",
         true},
        {HostMessage::AuthFailed{"несовместимая версия\x07"}, {}, "несовместимая версия", true},
        {HostMessage::Confirm{{1}}, {}, "неожиданный ответ: Confirm { mac: [1] }", false},
        {HostMessage::Hello2{2, {1, 2}, {}}, {}, "SPAKE2: неверная длина сообщения", false},
        {std::nullopt, bad_confirm, "удалённая сторона не подтвердила пароль — возможна подмена",
         true},
        {std::nullopt, answers({HostMessage::AuthFailed{"Устройство заблокировано владельцем"}}),
         "Устройство заблокировано владельцем", true},
        {std::nullopt, answers({HostMessage::Pong{1, 2}}),
         "неожиданный ответ: Pong { t_us: 1, host_t_us: 2 }", false},
        {std::nullopt, confirmed_then({HostMessage::AuthFailed{"Неверный пароль"}}),
         "Неверный пароль", true},
        {std::nullopt, confirmed_then({HostMessage::Confirm{{}}}),
         "неожиданный ответ: Confirm { mac: [] }", false},
        {std::nullopt, confirmed_then({}), "stream finished early (0 bytes read)", false},
    };
    for (const auto& c : cases) {
        Connection connection;
        ViewerRun viewer{"k7m2px"};
        // The order differs from Case: after_login comes before first_answer in ScriptedHost.
        ScriptedHost host{"k7m2px", c.after_login, c.first_answer};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(viewer.result);
        ASSERT_FALSE(*viewer.result) << c.error;
        EXPECT_EQ(viewer.result->error().full(), c.error);
        EXPECT_EQ(viewer.result->error().is(quorvane::net::kTerminal), c.terminal) << c.error;
        // Only the answer to the login frame means a wrong password.
        EXPECT_FALSE(viewer.result->error().is(quorvane::net::kPasswordRejected)) << c.error;
    }
}

TEST(PasswordExchange, HostRefusesAnotherSecondMessageAndABrokenExporter) {
    {
        Connection connection;
        auto viewer = [](Side& side) -> asio::awaitable<void> {
            auto once = spake_start_viewer("pw");
            // One message fills both fields, which is enough here because this viewer never
            // computes a key.
            const ViewerMessage opening =
                ViewerMessage::Hello2{2, bytes_of(once.message), bytes_of(once.message)};
            co_await send_viewer(side, opening);
            // Waits for the host's Hello2, so that the Ping arrives just where the login frame is
            // due.
            co_await quorvane::proto::read_frame(side.stream);
            const ViewerMessage other = ViewerMessage::Ping{7};
            co_await send_viewer(side, other);
        };
        HostRun host{{"pw", std::nullopt}};
        connection.run(viewer, std::ref(host));
        ASSERT_FALSE(*host.outcome);
        EXPECT_EQ(host.outcome->error().full(),
                  "неожиданное сообщение вместо подтверждения: Ping { t_us: 7 }");
    }
    // Breaks the exporter on one side at a time.
    for (bool viewer_side : {true, false}) {
        Connection connection;
        (viewer_side ? connection.viewer : connection.host)->session.broken = true;
        ViewerRun viewer{"pw"};
        HostRun host{{"pw", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        // Only the side with the broken exporter reports this error; the other one merely sees the
        // exchange stop.
        auto& error = viewer_side ? viewer.result->error() : host.outcome->error();
        EXPECT_EQ(error.full(), "не удалось получить ключ TLS-сессии");
    }
}

// The identity belongs to the process and outlives this test, so the first EXPECT_TRUE holds only
// if nothing in the same process has set it before. The other tests here pass their identity
// explicitly and do not depend on it.
TEST(PasswordExchange, ProcessIdentityIsSetOnce) {
    const auto key = new_key();
    EXPECT_TRUE(set_viewer_identity({key, "первый"}));
    // A refused second call must leave the first key and name in place, which the checks below
    // confirm.
    EXPECT_FALSE(set_viewer_identity({new_key(), "второй"}));
    ASSERT_NE(viewer_identity(), nullptr);
    EXPECT_EQ(viewer_identity()->name, "первый");
    EXPECT_EQ(viewer_identity()->key, key);
}

}  // namespace
}  // namespace quorvane::net
