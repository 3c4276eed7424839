// Receiving one clipboard transfer from bytes a peer sends, well-formed or hostile: limits are
// held before anything is reserved, and a refused transfer leaves no received folder behind.
#include "desktop/clipboard/receive_transfer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

#include "common/runtime/runtime.h"
#include "common/runtime/timeout.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "os/png/png_codec.h"
#include "proto/clipboard_records.h"
#include "support/eventually.h"
#include "support/fixture_process.h"
#include "support/proto/memory_stream.h"
#include "support/temp_dir.h"

namespace quorvane::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Entries = std::vector<proto::ClipboardFileEntry>;

// Builds one frame: the message's length as four bytes, lowest first, then the message itself. A
// length of 1048577 (0x00100001) comes out as 01 00 10 00, the same bytes the oversized-frame case
// writes by hand.
Bytes frame_of(const Bytes& message) {
    Bytes out(4);
    const auto size = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(size >> (8 * i));
    }
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Offer, content and the digest of `digest_of` (the content itself unless given).
Bytes transfer(const proto::ClipboardOffer& offer, const Bytes& content,
               std::optional<Bytes> digest_of = std::nullopt) {
    // Only the offer is framed. The content follows raw, because the offer already tells its size,
    // and the 32 bytes of SHA-256 close the transfer. Tests that cut or extend a transfer count on
    // that layout. Passing another `digest_of` makes a transfer whose content is complete but
    // whose sum is wrong.
    Bytes out = frame_of(proto::encode_clipboard_offer(offer));
    out.insert(out.end(), content.begin(), content.end());
    Sha256 digest;
    digest.add(digest_of.value_or(content));
    const auto sum = digest.finish();
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

proto::ClipboardOffer files_offer(Entries entries) {
    return {proto::ClipboardOffer::Files{std::move(entries)}};
}

// The bitwise, low-bit-first CRC-32 that PNG chunks carry. It lets a test alter a picture's header
// and still give the chunk a matching checksum.
uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // `0 - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    return ~crc;
}

// Serves what it was given, then never ends: a peer that stalls.
class StallingStream : public proto::FrameInput {
  public:
    explicit StallingStream(Bytes bytes) : inner_(std::move(bytes)) {}
    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override {
        // A read is served only when the remaining bytes can fill it. With 10 bytes left and 100
        // asked for, nothing is delivered and the read stalls; a read past the end stalls as well,
        // where a plain memory stream would report its end.
        if (inner_.unread() >= buffer.size()) {
            co_return co_await inner_.read_until_full(buffer);
        }
        // An hour is far beyond the waits used with this stream, so a test gets its answer from
        // the receiver's own deadline. Should that deadline not fire, the failure below has a text
        // that no case expects.
        co_await sleep_for(1h);
        co_return fail("stalled stream woke up");
    }

  private:
    test::MemoryStream inner_;
};

// Serves what it was given, each content piece (64 KiB) after a pause: a slow peer that
// still makes progress.
class SlowStream : public proto::FrameInput {
  public:
    SlowStream(Bytes bytes, std::chrono::milliseconds pause)
        : inner_(std::move(bytes)), pause_(pause) {}
    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override {
        // Only reads of exactly 64 KiB are delayed. The offer, the digest and a shorter last piece
        // pass at once, so a test that wants a pause before each piece needs content that is a
        // multiple of 65536 bytes.
        if (buffer.size() == 65536) {
            Status slept = co_await sleep_for(pause_);
            QV_CO_TRY(std::move(slept));
        }
        co_return co_await inner_.read_until_full(buffer);
    }

  private:
    test::MemoryStream inner_;
    std::chrono::milliseconds pause_;
};

// A peer on the other end of a descriptor, read as it sends; short only at its end.
class DescriptorInput : public proto::FrameInput {
  public:
    // The descriptor is borrowed: it is not closed here and must stay open while the stream is
    // read.
    explicit DescriptorInput(int fd) : fd_(fd) {}
    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override {
        size_t got = 0;
        while (got < buffer.size()) {
            // A plain blocking read: the coroutine does not suspend here, so it holds its thread
            // until bytes arrive or the peer closes. That suits a process which does nothing but
            // receive one transfer.
            const ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The end of data and a read error are treated alike: the loop stops and the caller
            // sees a count shorter than its buffer. Only an interrupted call is retried.
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        co_return got;
    }

  private:
    int fd_;
};

// Runs a transfer to its end on a real runtime, with a temporary cache folder of its own for each
// test. The `receive` overloads return what was handed over, and `error_of` reduces the outcome to
// a string for the tables of cases.
class ClipboardReceive : public ::testing::Test {
  protected:
    Result<ReceivedTransfer> receive(proto::FrameInput& in,
                                     std::chrono::steady_clock::duration wait = 300ms) {
        ReceiveOptions options;
        options.cache = cache.path();
        options.wait = wait;
        std::optional<ReceivedTransfer> kept;
        // The receiver passes its result to a callback instead of returning it, so the callback
        // moves it into `kept`. The folder's ownership moves along with it, and the files last as
        // long as the caller holds the result.
        const ReceivedHandOver keep = [&](ReceivedTransfer received) {
            kept.emplace(std::move(received));
            return Status{};
        };
        // A refused transfer returns here with its error. Reading `kept` below relies on the
        // hand-over having run whenever the receiver reports success.
        QV_TRY(runtime.block_on(receive_transfer(in, keep, options)));
        return std::move(*kept);
    }
    Result<ReceivedTransfer> receive(Bytes bytes) {
        test::MemoryStream in(std::move(bytes));
        return receive(in);
    }
    // Gives "ok" for a transfer that was accepted, so a case expecting a refusal can tell the two
    // apart. The result is destroyed on return, and a folder it still owned is released before the
    // caller looks at the cache.
    std::string error_of(Bytes bytes) {
        auto got = receive(std::move(bytes));
        return got ? std::string("ok") : got.error().full();
    }
    bool cache_is_empty() const { return fs::is_empty(cache.path()); }

    Runtime runtime{RuntimeFlavor::MultiThread, 2};
    test::TempDir cache;
};

TEST_F(ClipboardReceive, WritesAFileTreeIntoAFreshFolder) {
    // Parents come before their children, and the contents follow in the same order: 3 bytes for
    // a.txt, none for b.bin, then 200000 for the last file. That last one does not fit in a single
    // 64 KiB piece, so it has to be put together from several.
    const Entries entries = {{"x", 0, true},
                             {"x/a.txt", 3, false},
                             {"x/sub", 0, true},
                             {"x/sub/b.bin", 0, false},
                             {"Ёлка.txt", 200000, false}};
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 31);
    }
    Bytes content = bytes_of("abc");
    content.insert(content.end(), big.begin(), big.end());
    auto got = receive(transfer(files_offer(entries), content));
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_TRUE(got->folder);
    const fs::path folder = got->folder->path();
    // The transfer gets a folder of its own directly inside the cache. The paths handed on are
    // just the top-level entries: `x` stands for all that is in it, so a.txt and sub are not
    // listed separately.
    EXPECT_EQ(folder.parent_path(), cache.path());
    EXPECT_EQ(std::get<content::Files>(got->content).paths,
              (std::vector<fs::path>{folder / "x", folder / "Ёлка.txt"}));
    std::ifstream a(folder / "x/a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "abc");
    EXPECT_EQ(fs::file_size(folder / "x/sub/b.bin"), 0u);
    std::ifstream b(folder / "Ёлка.txt", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(b), {}), big);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "Ёлка.txt").c_str(), &info), 0);
    // The mask drops the file type bits from the mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Released without being kept, the folder goes.
    got->folder.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ClipboardReceive, TextPicturesAndEmptyArriveWhole) {
    // The size in an offer counts bytes, not letters: six Cyrillic letters of two bytes each make
    // 12.
    auto text = receive(transfer({proto::ClipboardOffer::Text{12}}, bytes_of("привет")));
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(text->content, ClipboardContent{content::Text{"привет"}});

    // Two pixels of four bytes each account for the 8 bytes. The comparison below is against the
    // encoded bytes, so the picture must arrive exactly as sent and not encoded anew.
    const Bytes png = os::encode_png({2, 1, Bytes(8, 0x7f)}).value();
    auto picture = receive(transfer({proto::ClipboardOffer::Png{png.size()}}, png));
    ASSERT_TRUE(picture) << picture.error().full();
    EXPECT_EQ(picture->content, ClipboardContent{content::Png{png}});

    auto empty = receive(transfer({proto::ClipboardOffer::Empty{}}, {}));
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(empty->content, ClipboardContent{content::Empty{}});
    // The three results are still alive here, so an empty cache shows that these kinds leave no
    // folder even while their content is held.
    EXPECT_TRUE(cache_is_empty());
}

TEST_F(ClipboardReceive, HostilePeersAreRefusedWithoutLeavingFiles) {
    const Entries one_file = {{"f", 4, false}};
    Entries too_many;
    // One entry more than the 2000 allowed. The entries are empty files, so neither the total size
    // nor a missing parent can be the cause of the refusal.
    for (int i = 0; i < 2001; ++i) {
        too_many.push_back({"f" + std::to_string(i), 0, false});
    }
    Entries too_deep;
    std::string path = "d";
    // Adds d, d/d and so on down to 33 levels. Each parent is listed before its child, which
    // leaves the depth as the reason for the refusal.
    for (int i = 0; i < 33; ++i) {
        too_deep.push_back({path, 0, true});
        path += "/d";
    }
    Bytes bad_magic_frame = frame_of({9});
    // Nothing follows these four bytes, so the expected error can only come from checking the
    // length before the message is read.
    Bytes oversized = {0x01, 0x00, 0x10, 0x00};  // a length of 1 MiB + 1
    Bytes trailing = transfer(files_offer(one_file), bytes_of("data"));
    trailing.push_back(0);
    Bytes truncated = transfer(files_offer(one_file), bytes_of("data"));
    // The last 36 bytes are the 4 of content and the 32 of the digest. Taking 40 also cuts 4 bytes
    // off the offer, whose frame then promises more than arrives.
    truncated.resize(truncated.size() - 40);
    const Bytes bomb_header = [] {
        // A real picture's header claiming 8192 x 8192: refused from the header.
        Bytes png = os::encode_png({1, 1, Bytes(4, 0)}).value();
        // Width and height are big-endian numbers at offsets 16 and 20 of a PNG, and 00 00 20 00
        // is 8192. At four bytes a pixel such a picture would need 268435456 bytes once decoded.
        png[16] = 0, png[17] = 0, png[18] = 0x20, png[19] = 0;
        png[20] = 0, png[21] = 0, png[22] = 0x20, png[23] = 0;
        // The checksum covers the chunk's type and its 13 bytes of fields, offsets 12 to 28, and
        // is stored at 29, highest byte first. Without the new value the header would be refused
        // as damaged, and the size limit would not be reached.
        const uint32_t crc = crc32(std::span(png).subspan(12, 17));  // type and fields
        for (int i = 0; i < 4; ++i) {
            png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        }
        return png;
    }();

    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // An empty `error` means that any refusal will do. The size cases go one past the limit, such
    // as 262145 bytes of text or 1 GiB plus a second file of 1 byte, and send no content, so the
    // offer alone must cause the refusal. The digest and trailing-byte cases fail only after the
    // file's content has been sent, which makes them the ones that test removal of a folder
    // already written to.
    const Case cases[] = {
        {"unknown offer kind", bad_magic_frame, ""},
        {"oversized frame", oversized, "слишком большое сообщение: 1048577 байт"},
        {"text over 256 KiB", transfer({proto::ClipboardOffer::Text{262145}}, {}),
         "Текст больше 256 КиБ"},
        {"empty picture", transfer({proto::ClipboardOffer::Png{0}}, {}), "Картинка больше 32 МиБ"},
        {"picture over 32 MiB", transfer({proto::ClipboardOffer::Png{33554433}}, {}),
         "Картинка больше 32 МиБ"},
        {"climbing name", transfer(files_offer({{"..", 0, true}}), {}), "Недопустимое имя: .."},
        {"slash at the start", transfer(files_offer({{"/etc", 0, true}}), {}),
         "Недопустимое имя: /etc"},
        {"control character", transfer(files_offer({{"a\x1b", 0, false}}), {}),
         "Недопустимое имя: a\\x1b"},
        {"missing parent", transfer(files_offer({{"a/b", 0, false}}), {}),
         "Родительская папка отсутствует"},
        {"2001 entries", transfer(files_offer(too_many), {}),
         "За раз можно передать до 2000 файлов и папок"},
        {"depth 33", transfer(files_offer(too_deep), {}), "Слишком длинный путь"},
        {"over 1 GiB", transfer(files_offer({{"a", 1073741824, false}, {"b", 1, false}}), {}),
         "За раз можно передать до 1 ГиБ"},
        {"digest mismatch", transfer(files_offer(one_file), bytes_of("data"), bytes_of("date")),
         "Контрольная сумма буфера не совпала"},
        {"trailing bytes", trailing, "Лишние данные буфера"},
        {"ends inside the offer", truncated, "stream finished early (2 bytes read)"},
        {"text not UTF-8", transfer({proto::ClipboardOffer::Text{3}}, {'a', 0xff, 'b'}),
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"text cut in a letter", transfer({proto::ClipboardOffer::Text{2}}, {'a', 0xd0}),
         "incomplete utf-8 byte sequence from index 1"},
        {"not a picture", transfer({proto::ClipboardOffer::Png{4}}, bytes_of("GIF8")), ""},
        {"decompression bomb",
         transfer({proto::ClipboardOffer::Png{bomb_header.size()}}, bomb_header),
         "Memory limit exceeded"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.bytes);
        EXPECT_NE(error, "ok") << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // The cases share one cache, so something left behind by one also fails those after it.
        // The first name reported is the one to look at.
        EXPECT_TRUE(cache_is_empty()) << c.name;
    }
}

TEST_F(ClipboardReceive, StalledPeersTimeOut) {
    Bytes offer_only = transfer(files_offer({{"dir", 0, true}, {"dir/f", 100, false}}), {});
    // Takes off the 32 bytes of digest that `transfer` appended for the empty content, so that the
    // bytes added next are read as the start of the file.
    offer_only.resize(offer_only.size() - 32);
    offer_only.insert(offer_only.end(), 10, 'x');  // 10 of the file's 100 bytes
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    Bytes whole = transfer({proto::ClipboardOffer::Text{1}}, bytes_of("t"));
    // Each case stops at another stage: before the offer, inside a file, before the digest, and
    // after a complete transfer. In the last one the receiver still waits for the stream to end,
    // so a whole transfer from a peer that does not close is refused too. A stall inside a file
    // has its own message.
    const Case cases[] = {
        {"silent", {}, "deadline has elapsed"},
        {"inside a file", offer_only, "Передача остановилась"},
        {"after the text", Bytes(whole.begin(), whole.end() - 32), "deadline has elapsed"},
        {"never ends", whole, "deadline has elapsed"},
    };
    for (const auto& c : cases) {
        StallingStream in(c.bytes);
        auto got = receive(in);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().full(), c.error) << c.name;
        EXPECT_TRUE(cache_is_empty()) << c.name;
    }
}

// The stall deadline is per piece: a file whose pieces each come well within the wait arrives
// even when the whole of it takes several waits.
TEST_F(ClipboardReceive, SlowPeersThatKeepGoingArrive) {
    // Six full pieces with 500 ms before each take about 3 s, twice the 1500 ms wait. A deadline
    // over the whole file would fail here, while one per piece leaves a second to spare.
    Bytes content(6 * 65536);
    for (size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats after 1792 bytes, which does not divide 65536. The six pieces
        // therefore differ from one another, and a swapped or repeated piece would show in the
        // comparison.
        content[i] = static_cast<uint8_t>(i / 7);
    }
    SlowStream in(transfer(files_offer({{"slow.bin", content.size(), false}}), content), 500ms);
    auto got = receive(in, 1500ms);
    ASSERT_TRUE(got) << got.error().full();
    std::ifstream file(got->folder->path() / "slow.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), content);
}

// A receiving process of its own: one transfer from its standard input into the cache the
// environment names, kept as the clipboard keeps what it holds; exit code 0 once it is whole.
TEST(ClipboardReceiverChild, DISABLED_ReceivesOneTransferFromStandardInput) {
    // The test is disabled so that an ordinary run skips it; the test below starts this same
    // binary with a filter that picks it. Without the variable there is no cache to write to, and
    // exit code 3 sets that apart from a failed transfer, which gives 1.
    const char* cache = std::getenv("QUORVANE_TEST_RECEIVE_CACHE");
    if (cache == nullptr) {
        ::_exit(3);
    }
    Runtime runtime{RuntimeFlavor::MultiThread, 2};
    ReceiveOptions options;
    options.cache = cache;
    // Long enough that a receiver whose sender pauses stays in the middle of its transfer for as
    // long as the parent test needs it there.
    options.wait = 1h;
    DescriptorInput in(STDIN_FILENO);
    const ReceivedHandOver keep = [](ReceivedTransfer received) {
        if (received.folder) {
            // `received` is destroyed when the callback returns, and its folder would be removed
            // with it. Keeping the folder first lets the files outlast this process, so the parent
            // can look at them.
            received.folder->keep();
        }
        return Status{};
    };
    ::_exit(runtime.block_on(receive_transfer(in, keep, options)) ? 0 : 1);
}

// A receiver killed mid-transfer leaves its partial folder behind; the next transfer, in
// another receiver, takes it away, and never the folder a living receiver is still writing.
TEST_F(ClipboardReceive, AKilledReceiversPartialFolderGoesWithTheNextTransfer) {
    // `peer` is the test's end of the socket. It has to stay open while the receiver should go on
    // waiting, since closing it would end the stream. A `pid` of -1 means that the receiver did
    // not start.
    struct Receiver {
        pid_t pid = -1;
        UniqueFd peer;
    };
    const auto start_receiver = [&] {
        int ends[2];
        Receiver receiver;
        // Close-on-exec keeps these ends out of the receivers started later. The child gets its
        // end as standard input, and the parent closes its own copy of that end once the child has
        // been started.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return receiver;
        }
        receiver.peer = UniqueFd(ends[0]);
        test::FixtureCommand command;
        command.argv = {fs::read_symlink("/proc/self/exe").string(),
                        "--gtest_also_run_disabled_tests",
                        "--gtest_filter=ClipboardReceiverChild."
                        "DISABLED_ReceivesOneTransferFromStandardInput"};
        command.env = {{"QUORVANE_TEST_RECEIVE_CACHE", cache.path().string()}};
        command.stdin_fd = ends[1];
        command.death_signal = SIGKILL;
        receiver.pid = test::start_fixture_process(command);
        ::close(ends[1]);
        return receiver;
    };
    const auto send_all = [](const Receiver& receiver, const Bytes& bytes) {
        // The socket may take fewer bytes than offered, so sending goes on from where it stopped.
        // MSG_NOSIGNAL turns writing to a receiver that has died into an error return, where a
        // SIGPIPE would end the whole test run.
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n =
                ::send(receiver.peer.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    const auto transfer_folders = [&] {
        std::set<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(cache.path())) {
            // The `.partial` entry beside a folder begins with the same prefix, so the name alone
            // is not enough; checking for a directory leaves it out.
            if (entry.is_directory() && entry.path().filename().string().starts_with("received-")) {
                folders.insert(entry.path());
            }
        }
        return folders;
    };
    // The folder, new beside `known`, where a receiver has written all it was sent of big.bin.
    const auto written_folder = [&](const std::set<fs::path>& known, uint64_t sent) {
        std::optional<fs::path> found;
        const bool written = test::eventually(
            [&] {
                // Folders come and go while this looks, so a file that is not there yet is
                // reported through `error` and tried again. `known` matters for the second
                // receiver: the first one's folder also holds a big.bin of the same size and would
                // match.
                for (const fs::path& folder : transfer_folders()) {
                    std::error_code error;
                    if (!known.contains(folder) &&
                        fs::file_size(folder / "big.bin", error) == sent && !error) {
                        found = folder;
                        return true;
                    }
                }
                return false;
            },
            60s);
        return written ? found : std::nullopt;
    };
    // 1 MiB of an 8 MiB file: the receivers wait for the rest.
    Bytes partial =
        frame_of(proto::encode_clipboard_offer(files_offer({{"big.bin", 8u << 20, false}})));
    // 1 MiB is sixteen full 64 KiB pieces. A receiver that fills a piece before writing it can
    // therefore write all it was sent, and the file reaches exactly the size `written_folder`
    // waits for.
    const Bytes part(1u << 20, 0x5a);
    partial.insert(partial.end(), part.begin(), part.end());

    // One receiver keeps writing its transfer throughout; another is killed mid-transfer.
    Receiver living = start_receiver();
    ASSERT_GT(living.pid, 0);
    ASSERT_TRUE(send_all(living, partial));
    const auto still_written = written_folder({}, part.size());
    ASSERT_TRUE(still_written);

    Receiver killed = start_receiver();
    ASSERT_GT(killed.pid, 0);
    ASSERT_TRUE(send_all(killed, partial));
    const auto orphan = written_folder({*still_written}, part.size());
    ASSERT_TRUE(orphan);
    // SIGKILL cannot be caught, so no destructor or clean-up runs in that process and its folder
    // stays as it was.
    test::end_fixture_process(killed.pid, false, SIGKILL);
    EXPECT_TRUE(fs::exists(*orphan / "big.bin")) << "the killed receiver left its folder behind";

    // Taken after the kill and before the next receiver starts, so it holds both the orphan and
    // the folder still being written. Whatever appears beyond it belongs to the third receiver.
    const auto before = transfer_folders();
    Receiver next = start_receiver();
    ASSERT_GT(next.pid, 0);
    ASSERT_TRUE(
        send_all(next, transfer(files_offer({{"small.txt", 5, false}}), bytes_of("hello"))));
    ::shutdown(next.peer.get(), SHUT_WR);  // the end of the sender's data
    // The receiver finishes only when it sees the end of the stream, which the shutdown above
    // gives it. If it has not exited after 60 s it is killed, and that status fails the check
    // below instead of leaving the test hanging.
    auto status = test::wait_fixture_process(next.pid, 60s);
    if (!status) {
        status = test::end_fixture_process(next.pid, false, SIGKILL);
    }
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // The orphan must go together with its `.partial` entry, while both of the living receiver's
    // must remain. Removing all unfinished folders alike would pass the first pair of checks and
    // fail the second.
    EXPECT_FALSE(fs::exists(*orphan));
    EXPECT_FALSE(fs::exists(orphan->string() + ".partial"));
    EXPECT_TRUE(fs::exists(*still_written / "big.bin"));
    EXPECT_TRUE(fs::exists(still_written->string() + ".partial"));
    std::set<fs::path> received;
    for (const fs::path& folder : transfer_folders()) {
        if (!before.contains(folder)) {
            received.insert(folder);
        }
    }
    ASSERT_EQ(received.size(), 1u);
    std::ifstream small(*received.begin() / "small.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(small), {}), "hello");
    EXPECT_FALSE(fs::exists(received.begin()->string() + ".partial")) << "whole and kept";
    // The folder still being written and the new one; the orphan is no longer counted.
    EXPECT_EQ(transfer_folders().size(), 2u);
    // The first receiver is ended only after the checks, because they need it to be alive with its
    // transfer unfinished.
    test::end_fixture_process(living.pid, false, SIGKILL);
}

}  // namespace
}  // namespace quorvane::clipboard
