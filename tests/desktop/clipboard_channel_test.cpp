// The rich clipboard of one session connection over real QUIC on loopback, each end with a
// clipboard in memory and a worker of its own: what goes at the start, what comes back, a
// newer copy overtaking a transfer, the handshake's refusals, and the hand-over of a received
// transfer to the worker.
#include "desktop/clipboard/clipboard_channel.h"

#include <sys/mount.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "common/runtime/runtime.h"
#include "common/runtime/timeout.h"
#include "common/sha256.h"
#include "desktop/clipboard/finish_wait.h"
#include "desktop/clipboard/receive_transfer.h"
#include "desktop/clipboard/status.h"
#include "os/png/png_codec.h"
#include "proto/clipboard_records.h"
#include "proto/frames.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/net/loopback_pair.h"
#include "support/net/slow_link.h"
#include "support/os/clipboard_fake.h"
#include "support/proto/memory_stream.h"
#include "support/temp_dir.h"

namespace quorvane::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 120s) {
    return quorvane::test::eventually(condition, limit, 20ms);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t entries_in(const fs::path& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

bool logged(std::vector<test::LogRecord>& records, std::string_view start) {
    if (auto* log = test::log_capture()) {
        auto more = log->take();
        records.insert(records.end(), more.begin(), more.end());
    }
    for (const auto& record : records) {
        if (record.message.starts_with(start)) {
            return true;
        }
    }
    return false;
}

// A small tmpfs of its own at `folder` (tests run as root), unmounted when it goes.
class SmallTmpfs {
  public:
    SmallTmpfs(const fs::path& folder, const std::string& options) : folder_(folder) {
        fs::create_directories(folder);
        mounted_ = ::mount("quorvane-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path folder_;
    bool mounted_ = false;
};

// Both ends of one connection, each with its own clipboard and worker.
class ClipboardChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)test::log_capture();
        auto pair = runtime.block_on(net::test::connect_loopback_pair(runtime.executor()));
        ASSERT_TRUE(pair) << pair.error().full();
        connection.emplace(std::move(*pair));
        options.cache = cache.path();
    }

    void TearDown() override {
        // What the channels reported says more than a time-out.
        if (HasFailure()) {
            if (auto* log = test::log_capture()) {
                for (const auto& record : log->take()) {
                    std::cerr << record.target << ": " << record.message << "\n";
                }
            }
        }
    }

    void start_both() {
        host_task = spawn_clipboard_transport(runtime.executor(), connection->host,
                                              ClipboardSide::Host, host_service, options);
        viewer_task = spawn_clipboard_transport(runtime.executor(), connection->viewer.connection,
                                                ClipboardSide::Viewer, viewer_service, options);
    }

    Runtime runtime{RuntimeFlavor::MultiThread, 3};
    test::TempDir cache;
    test::TempDir source;
    // The workers outlive the test: so do their clipboards.
    os::FakeClipboard& host_clipboard = *new os::FakeClipboard;
    os::FakeClipboard& viewer_clipboard = *new os::FakeClipboard;
    ClipboardService& host_service = start_clipboard_service(host_clipboard);
    ClipboardService& viewer_service = start_clipboard_service(viewer_clipboard);
    ChannelOptions options;
    std::optional<net::test::LoopbackPair> connection;
    TaskHandle<void> host_task;
    TaskHandle<void> viewer_task;
};

// The same ends over a slow link (4 Mbit/s, as many a home uplink) that takes several of its
// waits (2 s here) for each transfer.
class ClipboardOverASlowLink : public ClipboardChannel {
  protected:
    void SetUp() override {
        (void)test::log_capture();
        auto pair = runtime.block_on(net::test::connect_loopback_pair(
            runtime.executor(), [this](const net::SocketAddress& host) {
                link.emplace(host, 4'000'000);
                return link->address();
            }));
        ASSERT_TRUE(pair) << pair.error().full();
        connection.emplace(std::move(*pair));
        options.cache = cache.path();
        options.wait = 2s;
    }
    std::optional<net::test::SlowLink> link;
};

TEST_F(ClipboardChannel, ViewerBringsItsClipboardHostSendsLaterCopiesNothingComesBack) {
    host_clipboard.copy_text("было на хосте");
    viewer_clipboard.copy_text("от зрителя");
    start_both();
    ASSERT_TRUE(eventually([&] { return host_clipboard.text() == "от зрителя"; }));

    const fs::path tree = source.path() / "Папка";
    fs::create_directories(tree / "вложенная");
    std::ofstream(tree / "пустой.txt").close();
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 65536);
    }
    std::ofstream(tree / "вложенная" / "данные.bin", std::ios::binary) << data;
    host_clipboard.copy_files({tree});

    ASSERT_TRUE(eventually([&] { return viewer_clipboard.files().has_value(); }));
    const auto files = *viewer_clipboard.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path().parent_path(), cache.path());
    EXPECT_TRUE(files[0].parent_path().filename().string().starts_with("received-"));
    EXPECT_EQ(read_file(files[0] / "вложенная" / "данные.bin"), data);
    EXPECT_EQ(fs::file_size(files[0] / "пустой.txt"), 0u);
    // The host's clipboard at the start stayed at home, and the text the host took from the
    // viewer was not sent back: the files are the viewer's only write.
    EXPECT_EQ(viewer_clipboard.writes(), 1);
    EXPECT_EQ(host_clipboard.writes(), 1);
    // The files the viewer wrote are not sent back either.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(host_clipboard.writes(), 1);
}

TEST_F(ClipboardChannel, NewerCopyDropsTheTransferInFlightAndTheChannelGoesOn) {
    std::vector<test::LogRecord> records;
    // Both ends run once the viewer's clipboard has arrived.
    viewer_clipboard.copy_text("первый");
    start_both();
    ASSERT_TRUE(eventually([&] { return host_clipboard.text() == "первый"; }));
    // Transfers wait for the receive lock after their offer: the file list stays in flight.
    auto held = runtime.block_on(clipboard_receive_lock().lock());
    ASSERT_TRUE(held);
    AsyncMutex::Guard guard = std::move(*held);

    const fs::path big = source.path() / "большой.bin";
    // Larger than the stream's window and the sender's buffer together: it cannot be all out.
    std::ofstream(big, std::ios::binary) << std::string(64 << 20, 'b');
    host_clipboard.copy_files({big});
    ASSERT_TRUE(eventually([&] { return clipboard_status_text().starts_with("Буфер: отправка"); }));
    host_clipboard.copy_text("новее");
    std::this_thread::sleep_for(500ms);
    guard.unlock();

    ASSERT_TRUE(eventually([&] { return viewer_clipboard.text() == "новее"; }));
    EXPECT_FALSE(viewer_clipboard.files());
    EXPECT_TRUE(eventually([&] { return entries_in(cache.path()) == 0; }));
    // The sender dropped it without a word; the receiver saw a stream that ended early.
    EXPECT_TRUE(logged(records, "Буфер: Приём буфера: "));
    EXPECT_FALSE(logged(records, "Буфер: Передача буфера"));

    // And the channel still carries the next copy.
    host_clipboard.copy_text("ещё одна");
    EXPECT_TRUE(eventually([&] { return viewer_clipboard.text() == "ещё одна"; }));
}

// Most of a transfer is still on its way when its last piece has been written: the sender
// waits for it while it keeps arriving, and the receiver takes a picture piece by piece as it
// takes files, so neither calls a transfer that keeps going a stall.
TEST_F(ClipboardOverASlowLink, TransfersLongerThanOneWaitArriveWhole) {
    viewer_clipboard.copy_text("начало");
    start_both();
    ASSERT_TRUE(eventually([&] { return host_clipboard.text() == "начало"; }));

    const fs::path file = source.path() / "данные.bin";
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 + i / 4099);
    }
    std::ofstream(file, std::ios::binary) << data;
    host_clipboard.copy_files({file});
    ASSERT_TRUE(eventually([&] { return viewer_clipboard.files().has_value(); }));
    ASSERT_EQ(viewer_clipboard.files()->size(), 1u);
    EXPECT_EQ(read_file(viewer_clipboard.files()->front()), data);

    // Noise does not compress: about 3 MiB of picture.
    Bytes pixels(1024 * 768 * 4);
    std::mt19937 noise(7);
    for (auto& byte : pixels) {
        byte = static_cast<uint8_t>(noise());
    }
    const Bytes png = os::encode_png({1024, 768, pixels}).value();
    ASSERT_GT(png.size(), 3u << 20);
    host_clipboard.copy_png(png);
    ASSERT_TRUE(eventually([&] { return viewer_clipboard.png().has_value(); }));
    const auto arrived = os::check_png(*viewer_clipboard.png());
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->pixels, pixels);
}

// The receiver's disk refuses what the peer sends: a deep tree on a tmpfs out of inodes, a
// file larger than its room. Both ends say so with the system's error alone: the peer's path
// (here 1,938 bytes) never joins the status line, the log or the reply.
TEST_F(ClipboardChannel, ADiskThatRefusesEntriesGivesTheSystemsErrorAlone) {
    SmallTmpfs disk(cache.path() / "small", "size=256k,nr_inodes=16,mode=0700");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no tmpfs of our own here (not root?)";
    }
    options.cache = cache.path() / "small";
    std::vector<test::LogRecord> records;
    viewer_clipboard.copy_text("начало");
    start_both();
    ASSERT_TRUE(eventually([&] { return host_clipboard.text() == "начало"; }));

    // 31 folders of 61 bytes each and a file at the bottom: 32 components, 1,938 bytes.
    fs::path bottom = source.path();
    for (int level = 0; level < 31; ++level) {
        bottom /= fmt::format("глубже-{:02}-{}", level, std::string(45, 'x'));
    }
    fs::create_directories(bottom);
    std::ofstream(bottom / "данные.bin") << "bottom";
    const fs::path deep = source.path() / *bottom.lexically_relative(source.path()).begin();
    const fs::path wide = source.path() / "большой.bin";
    std::ofstream(wide, std::ios::binary) << std::string(1 << 20, 'w');

    const std::string refused = "на диске не осталось места (код 28)";
    for (const fs::path& copied : {deep, wide}) {
        records.clear();
        host_clipboard.copy_files({copied});
        ASSERT_TRUE(eventually([&] { return logged(records, "Буфер: Передача буфера: "); }))
            << copied;
        std::vector<std::string> reports;
        for (const auto& record : records) {
            if (record.message.starts_with("Буфер: ")) {
                reports.push_back(record.message);
            }
        }
        EXPECT_EQ(reports, (std::vector<std::string>{"Буфер: Приём буфера: " + refused,
                                                     "Буфер: Передача буфера: " + refused}))
            << copied;
        EXPECT_EQ(clipboard_status_text(), "Передача буфера: " + refused);
        EXPECT_TRUE(eventually([&] { return entries_in(options.cache) == 0; }));
    }
    EXPECT_FALSE(viewer_clipboard.files());
}

TEST_F(ClipboardChannel, HandshakeRefusesAnyOtherMagic) {
    const Bytes wrong = {'Q', 'V', 'C', 'L', 'I', 'P', '0', '2'};
    // A viewer that opens with other bytes gets nothing back.
    auto host_end = runtime.block_on([&]() -> asio::awaitable<Status> {
        auto opened = co_await connection->viewer.connection.open_bi();
        if (!opened) {
            co_return fail(opened.error());
        }
        Status wrote = co_await opened->send.write_all(wrong);
        QV_CO_TRY(std::move(wrote));
        Status ended = co_await clipboard_channel(connection->host, ClipboardSide::Host,
                                                  host_service, options);
        Bytes echo(1);
        Status read = co_await with_timeout(opened->recv.read_exact(echo), 2s);
        EXPECT_FALSE(read);
        co_return ended;
    }());
    ASSERT_FALSE(host_end);
    EXPECT_EQ(host_end.error().full(), "Неизвестный канал буфера");

    // A host that answers with other bytes.
    auto viewer_end = runtime.block_on([&]() -> asio::awaitable<Status> {
        auto scripted = [&]() -> asio::awaitable<Status> {
            auto accepted = co_await connection->host.accept_bi();
            if (!accepted) {
                co_return fail(accepted.error());
            }
            Bytes magic(8);
            Status read = co_await accepted->recv.read_exact(magic);
            QV_CO_TRY(std::move(read));
            Status wrote = co_await accepted->send.write_all(wrong);
            QV_CO_TRY(std::move(wrote));
            co_await sleep_for(30s);
            co_return Status{};
        };
        auto raced =
            co_await select(clipboard_channel(connection->viewer.connection, ClipboardSide::Viewer,
                                              viewer_service, options),
                            scripted());
        co_return raced.index() == 0 ? std::get<0>(std::move(raced)) : fail("no end");
    }());
    ASSERT_FALSE(viewer_end);
    EXPECT_EQ(viewer_end.error().full(), "Неверный ответ канала буфера");
}

// A receiving end whose worker is the test itself.
class ReceiveClipboard : public ::testing::Test {
  protected:
    ReceiveClipboard() {
        auto [requests, incoming] = make_unbounded_channel<ClipboardWriteRequest>();
        auto [published, reader] =
            make_watch<PublishedClipboard>(std::make_shared<const ClipboardShared>());
        service.emplace(ClipboardService{std::move(requests), std::move(published),
                                         std::make_shared<std::atomic<uint64_t>>(0)});
        worker = std::move(incoming);
        options.cache = cache.path();
        options.wait = 2s;
    }

    // A transfer of one small file.
    static Bytes one_file() {
        const proto::ClipboardOffer offer{proto::ClipboardOffer::Files{{{"файл.txt", 3, false}}}};
        Bytes wire;
        const Bytes frame = proto::encode_clipboard_offer(offer);
        const uint32_t length = static_cast<uint32_t>(frame.size());
        for (int i = 0; i < 4; ++i) {
            wire.push_back(static_cast<uint8_t>(length >> (8 * i)));
        }
        wire.insert(wire.end(), frame.begin(), frame.end());
        const Bytes content = {'a', 'b', 'c'};
        wire.insert(wire.end(), content.begin(), content.end());
        Sha256 digest;
        digest.add(content);
        const auto sum = digest.finish();
        wire.insert(wire.end(), sum.begin(), sum.end());
        return wire;
    }

    Result<bool> receive(uint64_t generation) {
        test::MemoryStream in(one_file());
        return runtime.block_on(receive_clipboard(generation, in, *service, options));
    }

    Runtime runtime{RuntimeFlavor::MultiThread, 2};
    test::TempDir cache;
    std::optional<ClipboardService> service;
    Receiver<ClipboardWriteRequest> worker;
    ChannelOptions options;
};

TEST_F(ReceiveClipboard, WorkerAnswersAreTheOutcome) {
    struct Case {
        const char* name;
        std::optional<Result<bool>> answer;  // none: the request is dropped unanswered
        Result<bool> expected;
    };
    const Case cases[] = {
        {"written", Result<bool>(true), Result<bool>(true)},
        {"clipboard changed", Result<bool>(false), Result<bool>(false)},
        {"write failed", Result<bool>(fail("буфер занят")), fail("буфер занят")},
        {"dropped", std::nullopt, fail("channel closed")},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::thread answering([&] {
            auto request = worker.blocking_recv_for(60s);
            ASSERT_TRUE(request && *request);
            EXPECT_EQ((*request)->generation, 7u);
            ASSERT_TRUE((*request)->received_folder);
            EXPECT_EQ(read_file((*request)->received_folder->path() / "файл.txt"), "abc");
            // The receiver waits for this answer without the receive lock: another
            // connection's transfer may come in meanwhile.
            EXPECT_TRUE(eventually([] { return clipboard_receive_lock().try_lock().has_value(); }));
            if (test_case.answer) {
                if (test_case.answer->value_or(false)) {
                    (*request)->received_folder->keep();
                }
                (void)(*request)->reply.send(*test_case.answer);
            }
        });
        const Result<bool> got = receive(7);
        answering.join();
        ASSERT_EQ(got.has_value(), test_case.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *test_case.expected);
            if (*got) {
                EXPECT_EQ(clipboard_status_text(), "Файлы получены — можно вставлять Ctrl+V");
            }
        } else {
            EXPECT_EQ(got.error().full(), test_case.expected.error().full());
        }
        // Only a written list keeps its folder.
        EXPECT_EQ(entries_in(cache.path()), got && *got ? 1u : 0u);
        for (const auto& entry : fs::directory_iterator(cache.path())) {
            fs::remove_all(entry.path());
        }
    }
}

TEST_F(ReceiveClipboard, SilentOrGoneWorkerFails) {
    // Nobody answers within the wait.
    const Result<bool> silent = receive(0);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().full(), "Буфер не ответил");

    // Nobody is there to take the request; its folder goes with it.
    worker = Receiver<ClipboardWriteRequest>();
    const Result<bool> gone = receive(0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full(), "Поток буфера остановлен: sending on a closed channel");
    EXPECT_TRUE(eventually([&] { return entries_in(cache.path()) == 0; }));
}

// A receiver's stack as the sender sees it at the end of a transfer: each wait (each call of
// `finish`, whose deadline is one wait here) it acknowledges `per_wait` more bytes, and the
// end once everything is acknowledged (unless it never `ends`).
struct AcknowledgingReceiver {
    uint64_t written;
    uint64_t acknowledged_at_start;
    uint64_t per_wait;
    bool ends = true;
    int waits = 0;

    uint64_t acknowledged_bytes() const {
        return std::min(written, acknowledged_at_start + per_wait * static_cast<uint64_t>(waits));
    }
    asio::awaitable<Result<uint64_t>> acknowledged() { co_return acknowledged_bytes(); }
    asio::awaitable<Status> finish() {
        ++waits;
        if (ends && acknowledged_bytes() == written) {
            co_return Status{};
        }
        co_return co_await sleep_for(1h);
    }
};

// The finish goes on while each wait brings a real piece (64 KiB, or all that was left); a
// receiver that acknowledges less holds the sender no longer than two waits, and the status
// line says meanwhile how much has arrived.
TEST(ClipboardFinish, EachWaitMustBringAPieceOrAllThatIsLeft) {
    struct Case {
        const char* name;
        AcknowledgingReceiver receiver;
        bool finishes;
        int at_most_waits;
    };
    const Case cases[] = {
        {"a byte per wait", {20 << 20, 8 << 20, 1}, false, 2},
        {"a little less than a piece", {20 << 20, 8 << 20, 65535}, false, 2},
        {"everything but the end", {1 << 20, 1 << 20, 0, false}, false, 2},
        {"a piece per wait", {1 << 20, 0, 65536}, true, 16},
        {"the last bytes in one wait", {(1 << 20) + 1000, 1 << 20, 1000}, true, 1},
        {"the last bytes a third at a time", {(1 << 20) + 3000, 1 << 20, 1000}, false, 2},
    };
    Runtime runtime{RuntimeFlavor::CurrentThread};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcknowledgingReceiver receiver = c.receiver;
        const Status finished = runtime.block_on(
            finish_while_acknowledged(receiver, receiver.written, std::chrono::milliseconds(20)));
        EXPECT_LE(receiver.waits, c.at_most_waits);
        if (c.finishes) {
            EXPECT_TRUE(finished) << finished.error().full();
        } else {
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().full(), "Нет подтверждения буфера");
            EXPECT_TRUE(finished.error().is(ErrorKind::Timeout));
            EXPECT_TRUE(clipboard_status_text().starts_with("Буфер: подтверждение "))
                << clipboard_status_text();
        }
    }
}

}  // namespace
}  // namespace quorvane::clipboard
