#include "net/auth.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include <functional>
#include <optional>

namespace quorvane_net {
namespace {

using namespace auth_wire;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::Status;

using Pipe = asio::experimental::channel<void(asio::error_code, std::vector<uint8_t>)>;

// One end of an in-memory connection. The exporter is a hash of a session
// secret that the test picks, so two ends agree only when they share it.
class TestChannel : public AuthChannel {
  public:
    TestChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::string session)
        : in_(std::move(in)), out_(std::move(out)), session_(std::move(session)) {}

    asio::awaitable<Result<std::vector<uint8_t>>> read_frame() override {
        auto [error, frame] =
            co_await in_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            co_return quorvane::fail("early eof", ErrorKind::EarlyEof);
        }
        co_return std::move(frame);
    }
    asio::awaitable<Status> write_frame(std::span<const uint8_t> body) override {
        written.emplace_back(body.begin(), body.end());
        auto [error] = co_await out_->async_send(asio::error_code{}, written.back(),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            co_return quorvane::fail("поток закрыт", ErrorKind::Closed);
        }
        co_return Status{};
    }
    Result<ExporterOutput> export_keying_material(std::string_view label,
                                                  std::string_view context) override {
        if (exporter_broken) {
            return quorvane::fail("exporter");
        }
        const std::string input =
            session_ + '\0' + std::string(label) + '\0' + std::string(context);
        ExporterOutput output{};
        crypto_hash_sha256(output.data(), reinterpret_cast<const uint8_t*>(input.data()),
                           input.size());
        return output;
    }
    void close() { out_->close(); }

    std::vector<std::vector<uint8_t>> written;
    bool exporter_broken = false;

  private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    std::string session_;
};

struct Connection {
    asio::io_context io;
    std::unique_ptr<TestChannel> viewer;
    std::unique_ptr<TestChannel> host;

    explicit Connection(std::string host_session = "session-1") {
        auto to_host = std::make_shared<Pipe>(io, 16);
        auto to_viewer = std::make_shared<Pipe>(io, 16);
        viewer = std::make_unique<TestChannel>(to_viewer, to_host, "session-1");
        host = std::make_unique<TestChannel>(to_host, to_viewer, std::move(host_session));
    }

    // Runs both sides to their ends; each side closes its sending direction
    // when it is done, as a finished stream would.
    template <class ViewerSide, class HostSide>
    void run(ViewerSide viewer_side, HostSide host_side) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await viewer_side(*viewer);
                viewer->close();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await host_side(*host);
                host->close();
            },
            asio::detached);
        io.run();
    }
};

const SessionInfo test_info{"компьютер", 1920, 1080, 0, "libx264", 0x0b6f};

std::shared_ptr<const DeviceKey> new_key() {
    auto key = load_device_key();
    EXPECT_TRUE(key);
    return std::make_shared<const DeviceKey>(std::move(*key));
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

// The host session's part around the exchange: read and check `Hello2`, run
// the exchange, and send `SessionInfo` on success.
struct HostRun {
    HostPasswords passwords;
    std::optional<Result<HostExchangeOutcome>> outcome;

    asio::awaitable<void> operator()(TestChannel& channel) {
        auto frame = co_await channel.read_frame();
        auto first = decode_viewer(*frame);
        EXPECT_TRUE(first);
        auto& hello = std::get<Hello2>(first->message);
        EXPECT_EQ(hello.version, 2u);
        outcome = co_await host_password_exchange(channel, hello, passwords);
        if (*outcome && std::holds_alternative<ViewerAdmitted>(**outcome)) {
            const auto info = encode_host(test_info);
            co_await channel.write_frame(info);
        }
    }
    const ViewerAdmitted& admitted() const { return std::get<ViewerAdmitted>(outcome->value()); }
};

struct ViewerRun {
    std::string password;
    const ViewerIdentity* identity = nullptr;
    std::optional<Result<SessionInfo>> result;

    asio::awaitable<void> operator()(TestChannel& channel) {
        result = co_await authenticate_viewer(channel, password, identity);
    }
};

TEST(PasswordExchange, OneTimeAndPermanentPasswordsAdmit) {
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
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome && *host.outcome) << c.typed;
        EXPECT_EQ(host.admitted().password, c.expected);
        EXPECT_FALSE(host.admitted().device);
        EXPECT_FALSE(host.admitted().name);
        ASSERT_TRUE(viewer.result && *viewer.result) << viewer.result->error().full();
        EXPECT_EQ((*viewer.result)->host_name, "компьютер");
        // Without an identity the login frame is the bare Confirm2: 4 + 67 bytes.
        ASSERT_EQ(connection.viewer->written.size(), 2u);
        EXPECT_EQ(connection.viewer->written[1].size(), 67u);
    }
}

TEST(PasswordExchange, WrongPasswordIsRejected) {
    for (std::optional<std::string> permanent :
         {std::optional<std::string>{}, std::optional<std::string>{"постоянный1"}}) {
        Connection connection;
        ViewerRun viewer{"k7m2pz"};
        HostRun host{{"k7m2px", permanent}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome && *host.outcome);
        EXPECT_TRUE(std::holds_alternative<WrongPassword>(**host.outcome));
        ASSERT_TRUE(viewer.result);
        ASSERT_FALSE(*viewer.result);
        EXPECT_TRUE(viewer.result->error().is(ErrorKind::PasswordRejected));
        EXPECT_EQ(viewer.result->error().full(), "Неверный пароль");
    }
}

TEST(PasswordExchange, DeviceIdentityIsProvedWithItsName) {
    const auto key = new_key();
    const std::string cyrillic_100 = [] {
        std::string name;
        for (int i = 0; i < 100; ++i) {
            name += "ж";
        }
        return name;
    }();
    struct Case {
        std::string name;
        std::optional<std::string> expected_name;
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
        EXPECT_EQ(host.admitted().device, hex(key->public_key()));
        EXPECT_EQ(host.admitted().name, c.expected_name);
        EXPECT_EQ(connection.viewer->written[1].size(), 67 + c.proof_size) << c.name;
    }
}

// A viewer that follows the exchange by hand so that a test can choose the
// bytes after its Confirm2.
struct ScriptedViewer {
    std::string password;
    std::function<std::vector<uint8_t>(TestChannel&)> proof;
    std::optional<Result<HostMessage>> answer;

    asio::awaitable<void> operator()(TestChannel& channel) {
        auto once = spake_start_viewer(password);
        auto permanent = spake_start_viewer(password);
        const auto opening =
            encode_viewer(Hello2{2,
                                 {once.message.begin(), once.message.end()},
                                 {permanent.message.begin(), permanent.message.end()}});
        co_await channel.write_frame(opening);
        auto frame = co_await channel.read_frame();
        auto hello = std::get<Hello2>(*decode_host(*frame));
        auto key_once = once.state.finish(hello.spake_once);
        auto key_permanent = permanent.state.finish(hello.spake_permanent);
        auto mac_once = *confirm_mac(viewer_role, *key_once, channel);
        auto mac_permanent = *confirm_mac(viewer_role, *key_permanent, channel);
        auto body = encode_viewer(Confirm2{{mac_once.begin(), mac_once.end()},
                                           {mac_permanent.begin(), mac_permanent.end()}});
        auto tail = proof(channel);
        body.insert(body.end(), tail.begin(), tail.end());
        co_await channel.write_frame(body);
        auto reply = co_await channel.read_frame();
        if (reply) {
            answer = decode_host(*reply);
        }
    }
};

TEST(PasswordExchange, MalformedOrForeignIdentityProofIsRefused) {
    const auto key = new_key();
    auto proof_of_size = [&](size_t size, std::string_view magic = "QVI1") {
        return [=](TestChannel& channel) {
            std::vector<uint8_t> proof;
            append_identity_proof(proof, *key, *auth_exporter(channel), std::string(400, 'n'));
            proof.resize(size, 'n');
            std::copy(magic.begin(), magic.end(), proof.begin());
            return proof;
        };
    };
    auto from_other_session = [&](TestChannel&) {
        Connection other("session-2");
        std::vector<uint8_t> proof;
        append_identity_proof(proof, *key, *auth_exporter(*other.host), "замена");
        return proof;
    };
    auto with_name = [&](std::string name) {
        return [=](TestChannel& channel) {
            std::vector<uint8_t> proof;
            append_identity_proof(proof, *key, *auth_exporter(channel), "");
            proof.insert(proof.end(), name.begin(), name.end());
            return proof;
        };
    };
    struct Case {
        std::function<std::vector<uint8_t>(TestChannel&)> proof;
        std::string error;
    } cases[] = {
        {proof_of_size(99), "Некорректный идентификатор зрителя"},
        {proof_of_size(501), "Некорректный идентификатор зрителя"},
        {proof_of_size(200, "QVI2"), "Некорректный идентификатор зрителя"},
        {proof_of_size(1), "Некорректный идентификатор зрителя"},
        {from_other_session, "Зритель не подтвердил идентификатор устройства"},
        {with_name("\xff\xfe"), "имя зрителя не в кодировке UTF-8"},
    };
    for (const auto& c : cases) {
        Connection connection;
        ScriptedViewer viewer{"k7m2px", c.proof};
        HostRun host{{"k7m2px", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome);
        ASSERT_FALSE(*host.outcome);
        EXPECT_EQ(host.outcome->error().full(), c.error);
        // Nothing answers a refused proof: the host session decides what follows.
        EXPECT_FALSE(viewer.answer);
    }
    // The boundaries themselves pass.
    for (size_t size : {100u, 500u}) {
        Connection connection;
        ScriptedViewer viewer{"k7m2px", proof_of_size(size)};
        HostRun host{{"k7m2px", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(host.outcome && *host.outcome) << size;
        EXPECT_EQ(host.admitted().name.value_or("").size(), size - 100);
    }
}

// A host that answers the viewer with scripted messages after a correct
// exchange of SPAKE2 messages for the given password.
struct ScriptedHost {
    std::string password;
    std::function<std::vector<HostMessage>(const Spake2Key&, TestChannel&)> after_login;
    std::optional<HostMessage> first_answer;

    asio::awaitable<void> operator()(TestChannel& channel) {
        auto frame = co_await channel.read_frame();
        auto hello = std::get<Hello2>(decode_viewer(*frame)->message);
        if (first_answer) {
            const auto answer = encode_host(*first_answer);
            co_await channel.write_frame(answer);
            co_return;
        }
        auto once = spake_start_host(password);
        auto permanent = spake_start_host(password);
        const auto reply =
            encode_host(Hello2{2,
                               {once.message.begin(), once.message.end()},
                               {permanent.message.begin(), permanent.message.end()}});
        co_await channel.write_frame(reply);
        auto key = *once.state.finish(hello.spake_once);
        auto login = co_await channel.read_frame();
        if (!login) {
            co_return;
        }
        for (const auto& message : after_login(key, channel)) {
            const auto bytes = encode_host(message);
            co_await channel.write_frame(bytes);
        }
    }
};

TEST(PasswordExchange, ViewerRefusesWhatAHostMustNotAnswer) {
    auto answers = [](std::vector<HostMessage> messages) {
        return [=](const Spake2Key&, TestChannel&) { return messages; };
    };
    auto confirmed_then = [](std::vector<HostMessage> messages) {
        return [=](const Spake2Key& key, TestChannel& channel) {
            auto mac = *confirm_mac(host_role, key, channel);
            std::vector<HostMessage> out{Confirm{{mac.begin(), mac.end()}}};
            out.insert(out.end(), messages.begin(), messages.end());
            return out;
        };
    };
    auto bad_confirm = [](const Spake2Key& key, TestChannel& channel) {
        auto mac = *confirm_mac(viewer_role, key, channel);  // the viewer's role, not ours
        return std::vector<HostMessage>{Confirm{{mac.begin(), mac.end()}}};
    };
    struct Case {
        std::optional<HostMessage> first_answer;
        std::function<std::vector<HostMessage>(const Spake2Key&, TestChannel&)> after_login;
        std::string error;
        bool terminal;
    } cases[] = {
        {Hello2{3, {}, {}}, {}, "у удалённого компьютера другая версия Quorvane (3)", true},
        {AuthFailed{"несовместимая версия\x07"}, {}, "несовместимая версия", true},
        {Confirm{{}}, {}, "неожиданный ответ: Confirm { mac:  }", false},
        {Hello2{2, {1, 2}, {}}, {}, "SPAKE2: неверная длина сообщения", false},
        {std::nullopt, bad_confirm, "удалённая сторона не подтвердила пароль — возможна подмена",
         true},
        {std::nullopt, answers({AuthFailed{"Устройство заблокировано владельцем"}}),
         "Устройство заблокировано владельцем", true},
        {std::nullopt, answers({test_info}), "неожиданный ответ: SessionInfo", false},
        {std::nullopt, confirmed_then({AuthFailed{"Неверный пароль"}}), "Неверный пароль", true},
        {std::nullopt, confirmed_then({Other{"Pong"}}), "неожиданный ответ: Pong", false},
        {std::nullopt, confirmed_then({}), "early eof", false},
    };
    for (const auto& c : cases) {
        Connection connection;
        ViewerRun viewer{"k7m2px"};
        ScriptedHost host{"k7m2px", c.after_login, c.first_answer};
        connection.run(std::ref(viewer), std::ref(host));
        ASSERT_TRUE(viewer.result);
        ASSERT_FALSE(*viewer.result) << c.error;
        EXPECT_EQ(viewer.result->error().full(), c.error);
        EXPECT_EQ(viewer.result->error().is(ErrorKind::Terminal), c.terminal) << c.error;
        // Only the answer to the login frame means a wrong password.
        EXPECT_FALSE(viewer.result->error().is(ErrorKind::PasswordRejected)) << c.error;
    }

    Connection connection;
    ViewerRun viewer{"k7m2px"};
    ScriptedHost host{"k7m2px", confirmed_then({test_info})};
    connection.run(std::ref(viewer), std::ref(host));
    ASSERT_TRUE(viewer.result && *viewer.result);
    EXPECT_EQ((*viewer.result)->encoder_name, "libx264");
}

TEST(PasswordExchange, HostRefusesAnotherSecondMessageAndABrokenExporter) {
    {
        Connection connection;
        auto viewer = [](TestChannel& channel) -> asio::awaitable<void> {
            auto once = spake_start_viewer("pw");
            const auto opening = encode_viewer(Hello2{2,
                                                      {once.message.begin(), once.message.end()},
                                                      {once.message.begin(), once.message.end()}});
            co_await channel.write_frame(opening);
            co_await channel.read_frame();
            const auto other = encode_viewer(Other{"RequestKeyframe"});
            co_await channel.write_frame(other);
        };
        HostRun host{{"pw", std::nullopt}};
        connection.run(viewer, std::ref(host));
        ASSERT_FALSE(*host.outcome);
        EXPECT_EQ(host.outcome->error().full(),
                  "неожиданное сообщение вместо подтверждения: RequestKeyframe");
    }
    for (bool viewer_side : {true, false}) {
        Connection connection;
        (viewer_side ? connection.viewer : connection.host)->exporter_broken = true;
        ViewerRun viewer{"pw"};
        HostRun host{{"pw", std::nullopt}};
        connection.run(std::ref(viewer), std::ref(host));
        auto& error = viewer_side ? viewer.result->error() : host.outcome->error();
        EXPECT_EQ(error.full(), "не удалось получить ключ TLS-сессии");
    }
}

TEST(PasswordExchange, ProcessIdentityIsSetOnce) {
    const auto key = new_key();
    EXPECT_TRUE(set_viewer_identity({key, "первый"}));
    EXPECT_FALSE(set_viewer_identity({new_key(), "второй"}));
    ASSERT_NE(viewer_identity(), nullptr);
    EXPECT_EQ(viewer_identity()->name, "первый");
    EXPECT_EQ(viewer_identity()->key, key);
}

}  // namespace
}  // namespace quorvane_net
