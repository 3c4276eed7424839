// A scripted QUIC peer speaking the rich clipboard stream to a host's clipboard channel byte by
// byte: every lie it tells is refused with its own text, the reply carries that text back, and
// nothing of the transfer is left in the received-files cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/runtime/runtime.h"
#include "common/sha256.h"
#include "desktop/clipboard/clipboard_channel.h"
#include "desktop/clipboard/status.h"
#include "os/linux/received_folder.h"
#include "os/png/png_codec.h"
#include "proto/clipboard_files.h"
#include "proto/clipboard_records.h"
#include "support/log_capture.h"
#include "support/net/hostile_quic_client.h"
#include "support/os/clipboard_fake.h"
#include "support/shown_text.h"
#include "support/temp_dir.h"

namespace quorvane::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using proto::ClipboardFileEntry;
using proto::ClipboardOffer;

Bytes framed(const Bytes& record) {
    Bytes out;
    const auto length = static_cast<uint32_t>(record.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

Bytes offer_frame(const ClipboardOffer& offer) {
    return framed(proto::encode_clipboard_offer(offer));
}

Bytes digest_of(const Bytes& content) {
    Sha256 digest;
    digest.add(content);
    const auto sum = digest.finish();
    return Bytes(sum.begin(), sum.end());
}

// Offer, content and the content's true digest.
Bytes transfer(const ClipboardOffer& offer, const Bytes& content) {
    Bytes wire = offer_frame(offer);
    wire.insert(wire.end(), content.begin(), content.end());
    const Bytes sum = digest_of(content);
    wire.insert(wire.end(), sum.begin(), sum.end());
    return wire;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ClipboardOffer files(std::vector<ClipboardFileEntry> entries) {
    return ClipboardOffer{ClipboardOffer::Files{std::move(entries)}};
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A small true PNG whose header claims `side` by `side` pixels.
Bytes png_claiming(uint32_t side) {
    Bytes png = os::encode_png({1, 1, Bytes(4, 0)}).value();
    // Signature (8), IHDR length (4) and type (4), then width and height, big-endian.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
        png[20 + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
    }
    const uint32_t crc = crc32(std::span(png).subspan(12, 17));
    for (int i = 0; i < 4; ++i) {
        png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    return png;
}

// What the files below `path` really take on disk, as du counts it.
uint64_t on_disk(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    uint64_t total = static_cast<uint64_t>(info.st_blocks) * 512;
    if (S_ISDIR(info.st_mode)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            total += on_disk(entry.path());
        }
    }
    return total;
}

std::vector<fs::path> transfer_folders(const fs::path& cache) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(cache)) {
        if (entry.path().filename().string().starts_with("received-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class HostileClipboardPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)test::log_capture();
        auto opened = net::open_host_endpoint(runtime.executor(), 0, false);
        ASSERT_TRUE(opened);
        endpoint = std::move(*opened);
        options.cache = cache.path();
    }
    void TearDown() override {
        if (endpoint) {
            net::close_endpoint(*endpoint, "test over");
        }
    }

    // A client whose connection the host serves with its clipboard channel.
    std::unique_ptr<net::test::HostileQuicClient> connect() {
        auto accepting = runtime.spawn(endpoint->endpoint.accept());
        // One connection, as a viewer makes it: the host takes it once its handshake is done.
        auto client = std::make_unique<net::test::HostileQuicClient>(
            net::SocketAddress(asio::ip::address_v4::loopback(), endpoint->local_addr()->port()));
        EXPECT_TRUE(client->handshake(30000ms).completed);
        // The client only moves while it is pumped: its last flight may need sending again.
        client->pump_until([&] { return accepting.is_finished(); }, 60000ms);
        EXPECT_TRUE(accepting.is_finished());
        if (!accepting.is_finished()) {
            return nullptr;
        }
        auto accepted = accepting.blocking_join();
        EXPECT_TRUE(accepted);
        if (!accepted) {
            return nullptr;
        }
        accepted->open_receive_windows();
        channels.push_back(spawn_clipboard_transport(runtime.executor(), *accepted,
                                                     ClipboardSide::Host, service, options));
        return client;
    }

    // Opens a stream with `bytes` as soon as the host allows one more.
    static int64_t open(net::test::HostileQuicClient& client, Bytes bytes) {
        std::optional<int64_t> id;
        client.pump_until([&] { return (id = client.open_stream(bytes)).has_value(); }, 60000ms);
        EXPECT_TRUE(id);
        return id.value_or(-1);
    }

    // A client past the handshake of the clipboard stream.
    std::unique_ptr<net::test::HostileQuicClient> shake_hands() {
        auto client = connect();
        if (!client) {
            return nullptr;
        }
        const int64_t stream =
            open(*client, Bytes(proto::kClipboardMagic.begin(), proto::kClipboardMagic.end()));
        EXPECT_TRUE(
            client->pump_until([&] { return client->received(stream).size() >= 8; }, 60000ms));
        EXPECT_EQ(client->received(stream),
                  Bytes(proto::kClipboardMagic.begin(), proto::kClipboardMagic.end()));
        return client;
    }

    // Sends one transfer and gives the host's reply.
    static Result<proto::ClipboardReply> reply_to(net::test::HostileQuicClient& client, Bytes wire,
                                                  bool finish = true) {
        const int64_t stream = open(client, {});
        client.send_on(stream, wire, finish);
        if (!client.pump_until([&] { return client.received_end(stream); }, 120000ms)) {
            return fail("no reply");
        }
        const Bytes& got = client.received(stream);
        if (got.size() < 4) {
            return fail("reply cut short");
        }
        return proto::decode_clipboard_reply(std::span(got).subspan(4));
    }

    size_t cache_entries() const {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(cache.path())) {
            ++count;
        }
        return count;
    }

    Runtime runtime{RuntimeFlavor::MultiThread, 3};
    test::TempDir cache;
    os::FakeClipboard& clipboard = *new os::FakeClipboard;  // the worker outlives the test
    ClipboardService& service = start_clipboard_service(clipboard);
    ChannelOptions options;
    std::shared_ptr<net::SocketEndpoint> endpoint;
    std::vector<TaskHandle<void>> channels;
};

TEST_F(HostileClipboardPeer, LiesAreRefusedWithTheirTextAndLeaveNothingBehind) {
    std::vector<ClipboardFileEntry> many;
    for (int i = 0; i < 2001; ++i) {
        many.push_back({"f" + std::to_string(i), 0, false});
    }
    std::vector<ClipboardFileEntry> deep;
    std::string path = "d";
    for (int depth = 1; depth <= 33; ++depth) {
        deep.push_back({path, 0, depth < 33});
        path += "/d";
    }
    const Bytes bad_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4};
    const Bytes bomb = png_claiming(8192);
    const Bytes three = {'a', 'b', 'c'};
    Bytes too_long_frame = {0x01, 0x00, 0x10, 0x00};  // 1 MiB + 1
    too_long_frame.resize(4 + 4096, 0);

    struct Case {
        const char* name;
        Bytes wire;
        std::string refusal;
    };
    const Case cases[] = {
        {"text over 256 KiB", offer_frame({ClipboardOffer::Text{262145}}), "Текст больше 256 КиБ"},
        {"empty picture", offer_frame({ClipboardOffer::Png{0}}), "Картинка больше 32 МиБ"},
        {"picture over 32 MiB", offer_frame({ClipboardOffer::Png{33554433}}),
         "Картинка больше 32 МиБ"},
        {"offer over 1 MiB", too_long_frame, "слишком большое сообщение: 1048577 байт"},
        {"malformed picture", transfer({ClipboardOffer::Png{bad_png.size()}}, bad_png),
         os::check_png(bad_png).error().full()},
        {"picture bomb", transfer({ClipboardOffer::Png{bomb.size()}}, bomb),
         os::check_png(bomb).error().full()},
        {"digest mismatch",
         concat(concat(offer_frame(files({{"a.txt", 3, false}})), three), digest_of({'x'})),
         "Контрольная сумма буфера не совпала"},
        {"trailing bytes", concat(transfer(files({{"a.txt", 3, false}}), three), {0}),
         "Лишние данные буфера"},
        {"parent name", transfer(files({{"..", 0, true}}), {}), "Недопустимое имя: .."},
        {"rooted path", transfer(files({{"/etc", 0, true}}), {}), "Недопустимое имя: /etc"},
        {"climbing path", transfer(files({{"a", 0, true}, {"a/../b", 0, false}}), {}),
         "Недопустимое имя: a/../b"},
        {"control character", transfer(files({{"a\x01", 0, false}}), {}),
         "Недопустимое имя: a\\x01"},
        {"NUL inside a name", transfer(files({{std::string("a\0b", 3), 0, false}}), {}),
         "Недопустимое имя: a\\x00b"},
        {"2001 entries", transfer(files(many), {}), "За раз можно передать до 2000 файлов и папок"},
        {"depth 33", transfer(files(deep), {}), "Слишком длинный путь"},
        {"over 1 GiB", offer_frame(files({{"a", 600u << 20, false}, {"b", 600u << 20, false}})),
         "За раз можно передать до 1 ГиБ"},
    };
    auto client = shake_hands();
    ASSERT_TRUE(client);
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto reply = reply_to(*client, test_case.wire);
        ASSERT_TRUE(reply) << reply.error().full();
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->message, test_case.refusal);
        EXPECT_EQ(cache_entries(), 0u);
    }
    EXPECT_FALSE(clipboard.files());
    EXPECT_EQ(clipboard.writes(), 0);

    // After all that the channel still takes an honest transfer.
    auto honest = reply_to(*client, transfer(files({{"a.txt", 3, false}}), three));
    ASSERT_TRUE(honest) << honest.error().full();
    EXPECT_TRUE(honest->ok) << honest->message;
    EXPECT_EQ(cache_entries(), 1u);
}

TEST_F(HostileClipboardPeer, StalledSenderIsRefusedAndItsPartialFileRemoved) {
    auto client = shake_hands();
    ASSERT_TRUE(client);
    Bytes wire = offer_frame(files({{"папка", 0, true}, {"папка/half.bin", 100000, false}}));
    wire.resize(wire.size() + 70000, 'h');  // more than one piece, less than the file
    auto reply = reply_to(*client, wire, false);
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->message, "Передача остановилась");
    EXPECT_EQ(cache_entries(), 0u);
}

// A peer cannot fill the disk through the cache: fifty lists of 2,000 empty entries each cost
// what they take on disk, only the newest few folders stay, the clipboard's own stays whole,
// and an offer that would pass the limit is refused with its text.
TEST_F(HostileClipboardPeer, EmptyEntriesCannotFillTheCache) {
    options.cache_limit = 64u << 20;
    auto client = shake_hands();
    ASSERT_TRUE(client);
    std::vector<ClipboardFileEntry> empties;
    for (int i = 0; i < 2000; ++i) {
        empties.push_back({"e" + std::to_string(i), 0, i % 2 == 0});
    }
    const Bytes wire = transfer(files(empties), {});
    fs::path first;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto reply = reply_to(*client, wire);
        ASSERT_TRUE(reply) << reply.error().full();
        ASSERT_TRUE(reply->ok) << reply->message;
        if (round == 0) {
            first = clipboard.files().value().at(0).parent_path();
        }
        EXPECT_LE(on_disk(cache.path()), options.cache_limit);
        EXPECT_LE(transfer_folders(cache.path()).size(), os::kKeptTransferFolders + 1);
    }
    EXPECT_FALSE(fs::exists(first)) << "older transfer folders are gone";

    // The clipboard's files are all there.
    const auto on_clipboard = clipboard.files().value();
    ASSERT_EQ(on_clipboard.size(), 2000u);
    const fs::path current = on_clipboard[0].parent_path();
    const auto whole = [&] {
        return std::all_of(on_clipboard.begin(), on_clipboard.end(),
                           [](const fs::path& path) { return fs::exists(path); }) &&
               static_cast<size_t>(std::distance(fs::directory_iterator(current), {})) == 2000;
    };
    EXPECT_TRUE(whole());

    // 40 MiB more would pass the limit with what the cache holds.
    auto large = reply_to(*client, offer_frame(files({{"large.bin", 40u << 20, false}})));
    ASSERT_TRUE(large) << large.error().full();
    EXPECT_FALSE(large->ok);
    EXPECT_EQ(large->message, "Кэш буфера заполнен (2 ГиБ). Очистите " + cache.path().string() +
                                  " после вставки файлов");
    EXPECT_TRUE(whole());
    EXPECT_LE(on_disk(cache.path()), options.cache_limit);
}

// Texts a peer chooses reach this end's status line and log only as the rule for peer texts
// allows: a refused name of its list, and its refusal of our transfer.
TEST_F(HostileClipboardPeer, ItsTextsReachTheStatusAndLogCutAndClean) {
    auto* log = test::log_capture();
    ASSERT_NE(log, nullptr);
    auto client = shake_hands();
    ASSERT_TRUE(client);
    (void)log->take();

    // A name of control characters and screen commands, as long as a path may be.
    std::string name;
    while (name.size() < 230) {
        name += "ж\x1b[2J\n\r\x07\u0085";
    }
    std::string path = name;
    while (path.size() + 1 + name.size() <= proto::kClipboardMaxPathBytes) {
        path += "/" + name;
    }
    auto refused = reply_to(*client, transfer(files({{path, 0, false}}), {}));
    ASSERT_TRUE(refused) << refused.error().full();
    EXPECT_FALSE(refused->ok);
    EXPECT_TRUE(test::shown_safely(refused->message)) << refused->message.size();
    EXPECT_TRUE(test::shown_safely(clipboard_status_text()));

    // Our own copy goes to the peer, which refuses it with half a megabyte of anything.
    clipboard.copy_text("с хоста");
    std::optional<int64_t> ours;
    ASSERT_TRUE(client->pump_until(
        [&] {
            const auto streams = client->server_streams();
            if (!streams.empty() && client->received_end(streams.back())) {
                ours = streams.back();
            }
            return ours.has_value();
        },
        60000ms));
    std::string hostile;
    while (hostile.size() < 500'000) {
        hostile += "отказ\n\x1b]0;title\x07\x1b[31m";
    }
    client->send_on(*ours, framed(proto::encode_clipboard_reply({false, hostile})), true);
    std::string status;
    ASSERT_TRUE(client->pump_until(
        [&] {
            status = clipboard_status_text();
            return status.starts_with("Передача буфера: отказ");
        },
        60000ms))
        << status;
    EXPECT_TRUE(test::shown_safely(status)) << status.size();

    size_t lines = 0;
    for (const auto& record : log->take()) {
        if (record.target.starts_with("quorvane::clipboard")) {
            ++lines;
            EXPECT_TRUE(test::shown_safely(record.message)) << record.message.size();
        }
    }
    EXPECT_GE(lines, 2u);
}

TEST_F(HostileClipboardPeer, AnyOtherMagicEndsTheChannelWithoutAnAnswer) {
    auto client = connect();
    ASSERT_TRUE(client);
    const int64_t stream = open(*client, {'Q', 'V', 'C', 'L', 'I', 'P', '0', '2'});
    std::vector<test::LogRecord> records;
    const auto refused = [&] {
        if (auto* log = test::log_capture()) {
            auto more = log->take();
            records.insert(records.end(), more.begin(), more.end());
        }
        for (const auto& record : records) {
            if (record.message == "Буфер: Общий буфер: Неизвестный канал буфера") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(client->pump_until(refused, 60000ms));
    EXPECT_TRUE(client->received(stream).empty());
}

}  // namespace
}  // namespace quorvane::clipboard
