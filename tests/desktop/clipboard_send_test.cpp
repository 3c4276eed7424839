// Both ends of one clipboard transfer: what the sender writes, the receiver takes, and the
// sender refuses files that changed since they were copied.
#include "desktop/clipboard/send_transfer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/runtime/runtime.h"
#include "common/utf8.h"
#include "desktop/clipboard/receive_transfer.h"
#include "os/png/png_codec.h"
#include "proto/frames.h"
#include "support/proto/memory_stream.h"
#include "support/temp_dir.h"

namespace quorvane::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

void write_file(const fs::path& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the next line of a test runs. An existing file is truncated first.
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened also reads as an empty string, so an empty file needs another
    // check to show that it exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClipboardSend : public ::testing::Test {
  protected:
    // Sends `content` and receives it on the other side.
    Result<ReceivedTransfer> round_trip(const ClipboardContent& content) {
        auto outgoing = QV_TRY(prepare_outgoing(content));
        // The two ends run one after the other: the sender's whole output is collected in memory,
        // then replayed to the receiver. No reply travels back here.
        test::MemoryStream wire;
        QV_TRY(runtime.block_on(send_transfer(wire, outgoing)));
        test::MemoryStream received(wire.written());
        ReceiveOptions options;
        options.cache = cache.path();
        std::optional<ReceivedTransfer> kept;
        // The received transfer reaches the caller only through this hand-over, so it is moved out
        // into `kept`; the empty Status accepts it.
        const ReceivedHandOver keep = [&](ReceivedTransfer transfer) {
            kept.emplace(std::move(transfer));
            return Status{};
        };
        QV_TRY(runtime.block_on(receive_transfer(received, keep, options)));
        // Relies on a successful receive having called `keep`; otherwise `kept` would be empty
        // here.
        return std::move(*kept);
    }

    Runtime runtime{RuntimeFlavor::MultiThread, 2};
    test::TempDir cache;
    test::TempDir source;
};

TEST_F(ClipboardSend, FoldersTextAndPicturesArriveAsSent) {
    const fs::path tree = source.path() / "Папка";
    fs::create_directories(tree / "вложенная/глубже");
    write_file(tree / "пустой", "");
    write_file(tree / "вложенная/глубже/файл.txt", "содержимое");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // Multiplying by 13 and keeping the low byte runs through all 256 byte values, NUL
        // included: i = 20 gives 260, stored as 4.
        big[i] = static_cast<char>(i * 13);
    }
    write_file(tree / "big.bin", big);
    write_file(source.path() / "рядом.txt", "x");

    auto got = round_trip(content::Files{{tree, source.path() / "рядом.txt"}});
    ASSERT_TRUE(got) << got.error().full();
    const fs::path folder = got->folder->path();
    // The copied folder comes back as one entry, not as a list of its contents, and the entries
    // keep the order in which they were copied.
    EXPECT_EQ(std::get<content::Files>(got->content).paths,
              (std::vector<fs::path>{folder / "Папка", folder / "рядом.txt"}));
    EXPECT_EQ(read_file(folder / "Папка/big.bin"), big);
    EXPECT_EQ(read_file(folder / "Папка/вложенная/глубже/файл.txt"), "содержимое");
    // The size is asked for because it throws when the file is missing, where read_file would give
    // "" either way.
    EXPECT_EQ(fs::file_size(folder / "Папка/пустой"), 0u);
    EXPECT_EQ(read_file(folder / "рядом.txt"), "x");

    // Exactly the limit still passes; the next test takes one byte more.
    auto text = round_trip(content::Text{std::string(kRichTextLimit, 't')});
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(std::get<content::Text>(text->content).text.size(), kRichTextLimit);

    const Bytes png = os::encode_png({300, 300, Bytes(300 * 300 * 4, 9)}).value();
    auto picture = round_trip(content::Png{png});
    ASSERT_TRUE(picture) << picture.error().full();
    // Compares the encoded bytes, not just the pixels.
    EXPECT_EQ(picture->content, ClipboardContent{content::Png{png}});

    auto empty = round_trip(content::Empty{});
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(empty->content, ClipboardContent{content::Empty{}});
}

TEST_F(ClipboardSend, RefusesContentOverTheLimitsBeforeSending) {
    EXPECT_EQ(prepare_outgoing(content::Text{std::string(kRichTextLimit + 1, 't')}).error().full(),
              "Текст больше 256 КиБ");
    EXPECT_FALSE(prepare_outgoing(content::Png{{1, 2, 3}}));
    EXPECT_EQ(prepare_outgoing(content::Files{{"relative"}}).error().full(),
              "Нужен локальный абсолютный путь");
}

TEST_F(ClipboardSend, FilesThatChangedAfterCopyingAreRefused) {
    write_file(source.path() / "a.txt", "before");
    // Prepared once, while the file holds six bytes, and used for all three sends below, so each
    // one is held against that first state.
    auto outgoing = prepare_outgoing(content::Files{{source.path() / "a.txt"}}).value();
    test::MemoryStream wire;

    // Thirteen bytes instead of six, so the change shows in the size even if the file's times are
    // too coarse to tell.
    write_file(source.path() / "a.txt", "after, longer");
    EXPECT_EQ(runtime.block_on(send_transfer(wire, outgoing)).error().full(),
              "Файл изменился после копирования");

    // A link in its place, even to a file of the same size, or a FIFO: neither is the file
    // that was copied, and neither is followed or read.
    fs::remove(source.path() / "a.txt");
    write_file(source.path() / "b.txt", "before");
    fs::create_symlink(source.path() / "b.txt", source.path() / "a.txt");
    EXPECT_EQ(runtime.block_on(send_transfer(wire, outgoing)).error().full(),
              "Файл изменился после копирования");
    fs::remove(source.path() / "a.txt");
    // Opening a FIFO for reading normally blocks until a writer comes, so a sender that simply
    // opened the path would hang here.
    ASSERT_EQ(::mkfifo((source.path() / "a.txt").c_str(), 0600), 0);
    EXPECT_EQ(runtime.block_on(send_transfer(wire, outgoing)).error().full(),
              "Файл изменился после копирования");
}

TEST_F(ClipboardSend, RepliesCarryTheReceiversWord) {
    // Three outcomes are told apart: written, refused because the clipboard changed, and failed
    // with an error whose text goes into the message.
    EXPECT_EQ(reply_for(true), (proto::ClipboardReply{true, ""}));
    EXPECT_EQ(reply_for(false), (proto::ClipboardReply{
                                    false, "Буфер изменился во время передачи; скопируйте снова"}));
    std::string long_text;
    for (int i = 0; i < 500; ++i) {
        long_text += "ж";
    }
    const auto cut = reply_for(Result<bool>(std::unexpected(Error(long_text))));
    EXPECT_FALSE(cut.ok);
    // The cut counts characters, not bytes: 500 two-byte letters become 400, which is 800 bytes,
    // and no letter is split.
    EXPECT_EQ(utf8_char_count(cut.message), 400u);
    EXPECT_EQ(cut.message.size(), 800u);

    const OutgoingTransfer files{{proto::ClipboardOffer::Files{}}, {}, {}};
    auto read_reply = [&](Bytes bytes) {
        test::MemoryStream in(std::move(bytes));
        SendOptions options;
        options.wait = 200ms;
        return runtime.block_on(read_transfer_reply(in, files, options));
    };
    // Builds the reply with the real encoder and frame writer, so the reader is given what a peer
    // would send.
    auto framed = [](const proto::ClipboardReply& reply) {
        test::MemoryStream out;
        Runtime local{RuntimeFlavor::CurrentThread};
        (void)local.block_on(proto::write_frame(out, proto::encode_clipboard_reply(reply)));
        return out.written();
    };
    EXPECT_TRUE(read_reply(framed({true, ""})));
    // A refusal comes back as an error carrying the peer's own text.
    EXPECT_EQ(read_reply(framed({false, "нет места"})).error().full(), "нет места");
    // Written by hand, since a bool cannot encode such a value: 1, 0, 0, 0 is the little-endian
    // length of a one-byte body, and 7 is that body.
    EXPECT_FALSE(read_reply({1, 0, 0, 0, 7}));  // an ok byte that is neither 0 nor 1
}

}  // namespace
}  // namespace quorvane::clipboard
