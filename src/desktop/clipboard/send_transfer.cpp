/*
 * Sends one clipboard content to the peer and turns the outcome of a write into the reply sent
 * back. Local content first becomes an `OutgoingTransfer`, which is then written as an offer
 * frame, the content in pieces of at most 64 KiB, and a digest, in the order the receiver reads
 * them; the peer's verdict is read as a separate step. Files are opened and read on the blocking
 * pool, one block ahead of the network, while writing and hashing stay in the coroutine. Each file
 * is held to its offered size when opened and to its version after its last byte. The offer limits
 * are shared with the receiving side.
 */
#include "desktop/clipboard/send_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/peer_text.h"
#include "common/runtime/blocking.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "desktop/clipboard/stall_watch.h"
#include "desktop/clipboard/status.h"
#include "os/linux/clipboard_files.h"
#include "os/png/png_codec.h"
#include "proto/clipboard_files.h"
#include "proto/frames.h"

// With sanitizers GCC 12 takes the inactive alternatives of a content variant, moved into a
// Result, for uninitialised reads: a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quorvane::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// The unit of one network write, one stall measurement and one digest step. `kReadBlock` is a
// multiple of it (524288 bytes), so only the last piece of a file can be shorter.
constexpr size_t kChunk = 65536;
// A file is read a few pieces at a time: each read on the blocking pool is a round trip
// between threads, which costs more than reading a piece.
constexpr size_t kReadBlock = 8 * kChunk;
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);
constexpr size_t kReplyChars = 400;

// Joins one lambda per alternative into a single visitor for `std::visit`; an alternative that no
// lambda accepts does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Writes one piece under the transfer's stall watch; only a piece written whole joins the
// digest.
asio::awaitable<Status> send_stall_timer(proto::FrameOutput& out, TransferDigest& digest,
                                         std::span<const uint8_t> piece, StallWatch& watch) {
    watch.piece_started();
    Status wrote = co_await out.write_all(piece);
    // The piece is closed before the result is examined, so a failed write does not leave it open
    // in the watch.
    watch.piece_ended();
    QV_CO_TRY(std::move(wrote));
    digest.add(piece);
    co_return Status{};
}

// Size and modification time to the nanosecond stand for the content; nothing is read again to
// compare.
bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Opens a regular file that still has exactly `size` bytes and fills `opened` with its state for
// the later comparison. The size must match because the receiver takes exactly the offered number
// of bytes for each entry and would read the surplus as the next file or the digest.
Result<UniqueFd> open_source(const std::filesystem::path& path, uint64_t size,
                             struct stat& opened) {
    // `O_NONBLOCK` keeps the open from hanging when the path has become a FIFO without a writer;
    // the regular-file check below then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // Saved at once, since the `lstat` below may overwrite `errno`.
        const int error = errno;
        // The copied file is a link now: a link is never followed, and a link is not the
        // regular file that was copied.
        struct stat link {};
        // `ELOOP` alone can also come from too many links among the parent folders, so `lstat`
        // confirms that the last component itself is the link.
        if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return fail("Файл изменился после копирования");
        }
        return fail(os_error_text(error));
    }
    // Asked of the descriptor, not the path, so the answer is about the very file that will be
    // read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &opened) != 0) {
        return fail(os_error_text(errno));
    }
    if (!S_ISREG(opened.st_mode) || static_cast<uint64_t>(opened.st_size) != size) {
        return fail("Файл изменился после копирования");
    }
    return fd;
}

// `read` may return less than asked, so it repeats until the buffer is full. An end of file before
// that means the file shrank after it was opened, and is an error.
Status read_exactly(int fd, std::span<uint8_t> buffer) {
    size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (n == 0) {
            return fail("early eof", ErrorKind::EarlyEof);
        }
        got += static_cast<size_t>(n);
    }
    return {};
}

using Block = std::vector<uint8_t>;

struct OpenedSource {
    // Shared between the sending coroutine and the read job in flight: the descriptor closes when
    // the last of them lets go.
    std::shared_ptr<UniqueFd> fd;
    struct stat opened {};
};

// Reads the next `size` bytes of `fd` on the blocking pool, piece by piece. The job owns the
// file and the buffer, so a transfer dropped meanwhile leaves nothing there that points into
// its frame.
TaskHandle<Result<Block>> start_read(const asio::any_io_executor& executor,
                                     std::shared_ptr<UniqueFd> fd, Block buffer, size_t size) {
    return spawn(executor, spawn_blocking([fd = std::move(fd), buffer = std::move(buffer),
                                           size]() mutable -> Result<Block> {
                     // A recycled buffer keeps its capacity, so full blocks after the first ones
                     // need no new allocation.
                     buffer.resize(size);
                     for (size_t at = 0; at < size; at += kChunk) {
                         const size_t piece = std::min(kChunk, size - at);
                         QV_TRY(read_exactly(fd->get(), std::span(buffer).subspan(at, piece)));
                     }
                     return std::move(buffer);
                 }));
}

// Opens a file to send on the blocking pool; the job owns what it uses, as above.
TaskHandle<Result<OpenedSource>> start_open(const asio::any_io_executor& executor,
                                            std::filesystem::path path, uint64_t size) {
    return spawn(executor, spawn_blocking([path = std::move(path), size]() -> Result<OpenedSource> {
                     OpenedSource source;
                     UniqueFd fd = QV_TRY(open_source(path, size, source.opened));
                     source.fd = std::make_shared<UniqueFd>(std::move(fd));
                     return source;
                 }));
}

// Sends the files' bytes back to back with no separators; the receiver splits them by the sizes in
// the offer. `entries[i]` and `sources[i]` describe the same item, and folders have no bytes to
// send. An empty file skips the read loop but is still opened and compared.
asio::awaitable<Status> send_files(proto::FrameOutput& out, TransferDigest& digest,
                                   const std::vector<proto::ClipboardFileEntry>& entries,
                                   const std::vector<std::filesystem::path>& sources,
                                   uint64_t total, StallWatch& watch) {
    const auto executor = co_await asio::this_coro::executor;
    set_clipboard_status("отправка", 0, total);
    auto last_status = Clock::now();
    uint64_t sent = 0;
    Block spare;
    for (size_t i = 0; i < entries.size() && i < sources.size(); ++i) {
        if (entries[i].is_dir) {
            continue;
        }
        // Each file is opened only when its turn comes, so a long list does not hold many
        // descriptors at once.
        auto opening = start_open(executor, sources[i], entries[i].size);
        Result<OpenedSource> file = co_await opening.join();
        const OpenedSource source = QV_CO_TRY(std::move(file));
        // The next block is read while the current one goes out.
        uint64_t remaining = entries[i].size;
        // `remaining` counts bytes not yet sent, `unread` those not yet requested from disk. At
        // the top of the loop their difference is the block in flight, so `reading` holds a task
        // whenever `remaining` is above zero. A file of 1200000 bytes is read as 524288, 524288
        // and 151424; the last block goes out as 65536, 65536 and 20352.
        uint64_t unread = remaining;
        std::optional<TaskHandle<Result<Block>>> reading;
        const auto read_next = [&] {
            if (unread > 0) {
                const auto size = static_cast<size_t>(std::min<uint64_t>(unread, kReadBlock));
                reading = start_read(executor, source.fd, std::move(spare), size);
                unread -= size;
            }
        };
        read_next();
        while (remaining > 0) {
            Result<Block> read = co_await reading->join();
            Block block = QV_CO_TRY(std::move(read));
            reading.reset();
            // Started before the current block is sent, which is what lets disk and network
            // overlap. `spare` is empty for the first two reads of the first file read; after that
            // two buffers take turns.
            read_next();
            for (size_t at = 0; at < block.size(); at += kChunk) {
                const auto piece =
                    std::span(block).subspan(at, std::min(kChunk, block.size() - at));
                Status wrote = co_await send_stall_timer(out, digest, piece, watch);
                QV_CO_TRY(std::move(wrote));
                sent += piece.size();
                if (Clock::now() - last_status > kProgressPeriod) {
                    set_clipboard_status("отправка", sent, total);
                    last_status = Clock::now();
                }
            }
            remaining -= block.size();
            spare = std::move(block);
        }
        const UniqueFd& fd = *source.fd;
        const struct stat& opened = source.opened;
        struct stat after {};
        // Catches a file rewritten while it was being sent, even at the same size, which would mix
        // old and new bytes. Failing here means the digest is not written, and the receiver hands
        // nothing over without it.
        if (::fstat(fd.get(), &after) != 0 || !same_version(opened, after)) {
            co_return fail("Файл менялся во время передачи");
        }
    }
    co_return Status{};
}

asio::awaitable<Status> send_bytes(proto::FrameOutput& out, TransferDigest& digest,
                                   std::span<const uint8_t> bytes, StallWatch& watch) {
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        const auto piece = bytes.subspan(at, std::min(kChunk, bytes.size() - at));
        Status sent = co_await send_stall_timer(out, digest, piece, watch);
        QV_CO_TRY(std::move(sent));
    }
    co_return Status{};
}

}  // namespace

// Holds an offer to the limits and gives the content bytes that will follow it. Both sides call
// it: the sender before writing anything, the receiver before reserving memory or disk. A text of
// 262144 bytes passes and one of 262145 is refused; an empty text is allowed, an empty picture is
// not.
Result<uint64_t> check_offer(const proto::ClipboardOffer& offer) {
    return std::visit(
        [](const auto& kind) -> Result<uint64_t> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, proto::ClipboardOffer::Text>) {
                if (kind.size > kRichTextLimit) {
                    return fail("Текст больше 256 КиБ");
                }
                return kind.size;
            } else if constexpr (std::is_same_v<Kind, proto::ClipboardOffer::Png>) {
                if (kind.size == 0 || kind.size > os::kMaxPngBytes) {
                    return fail("Картинка больше 32 МиБ");
                }
                return kind.size;
            } else if constexpr (std::is_same_v<Kind, proto::ClipboardOffer::Files>) {
                return proto::check_received_tree(kind.entries);
            } else {
                return uint64_t{0};
            }
        },
        offer.value);
}

// Makes a transfer that no longer depends on `content`: text and picture bytes are copied. For
// files only the list and the paths are kept; their bytes are read during sending, and the size
// recorded here is what `open_source` compares with.
Result<OutgoingTransfer> prepare_outgoing(const ClipboardContent& content) {
    return std::visit(Overloaded{
                          [](const content::Text& text) -> Result<OutgoingTransfer> {
                              if (text.text.size() > kRichTextLimit) {
                                  return fail("Текст больше 256 КиБ");
                              }
                              return OutgoingTransfer{
                                  {proto::ClipboardOffer::Text{text.text.size()}},
                                  std::vector<uint8_t>(text.text.begin(), text.text.end()),
                                  {}};
                          },
                          [](const content::Png& png) -> Result<OutgoingTransfer> {
                              QV_TRY(os::check_png(png.bytes));
                              if (png.bytes.empty() || png.bytes.size() > os::kMaxPngBytes) {
                                  return fail("Картинка больше 32 МиБ");
                              }
                              return OutgoingTransfer{
                                  {proto::ClipboardOffer::Png{png.bytes.size()}}, png.bytes, {}};
                          },
                          [](const content::Files& files) -> Result<OutgoingTransfer> {
                              auto collected = QV_TRY(os::collect_file_entries(files.paths));
                              // The same check the receiver makes, so a list it would refuse fails
                              // here, before a connection is used.
                              QV_TRY(proto::check_received_tree(collected.entries));
                              return OutgoingTransfer{
                                  {proto::ClipboardOffer::Files{std::move(collected.entries)}},
                                  {},
                                  std::move(collected.sources)};
                          },
                          [](const content::Empty&) -> Result<OutgoingTransfer> {
                              return OutgoingTransfer{{proto::ClipboardOffer::Empty{}}, {}, {}};
                          },
                      },
                      content);
}

// `out` and `transfer` are held by reference across suspensions and must outlive the coroutine.
// The stream is not ended here: the receiver accepts the transfer only when the data ends right
// after the digest, so ending it is left to the caller.
asio::awaitable<Status> send_transfer(proto::FrameOutput& out, const OutgoingTransfer& transfer,
                                      SendOptions options) {
    const uint64_t total = QV_CO_TRY(check_offer(transfer.offer));
    const auto* files = std::get_if<proto::ClipboardOffer::Files>(&transfer.offer.value);
    const proto::Bytes offer = proto::encode_clipboard_offer(transfer.offer);
    // The small offer and digest each get one deadline as a whole; the content is timed per piece,
    // so a large transfer may last far longer than `options.wait`.
    Status offered =
        co_await with_deadline(proto::write_frame(out, offer), Clock::now() + options.wait);
    QV_CO_TRY(std::move(offered));

    TransferDigest digest;
    StallWatch watch(options.wait);
    Status sent;
    if (files != nullptr) {
        sent = co_await watch.run(
            send_files(out, digest, files->entries, transfer.sources, total, watch));
    } else {
        // Empty content has no bytes, so nothing is written here, but its digest still follows
        // because the receiver reads one for every offer.
        sent = co_await watch.run(send_bytes(out, digest, transfer.bytes, watch));
    }
    QV_CO_TRY(std::move(sent));
    const Sha256Digest sum = digest.finish();
    Status finished = co_await with_deadline(out.write_all(sum), Clock::now() + options.wait);
    QV_CO_TRY(std::move(finished));
    co_return Status{};
}

asio::awaitable<Status> read_transfer_reply(proto::FrameInput& in, const OutgoingTransfer& transfer,
                                            SendOptions options) {
    Result<proto::Bytes> frame =
        co_await with_deadline(proto::read_frame(in), Clock::now() + options.wait);
    // Only a time-out is reworded; other failures, such as a broken connection, keep their own
    // text and kind.
    if (!frame && frame.error().is(ErrorKind::Timeout)) {
        co_return fail("Нет подтверждения буфера");
    }
    const proto::Bytes bytes = QV_CO_TRY(std::move(frame));
    const proto::ClipboardReply reply = QV_CO_TRY(proto::decode_clipboard_reply(bytes));
    // The refusal gets its own error kind, so a caller can tell the peer's "no" from a failed
    // connection.
    if (!reply.ok) {
        // The receiver's words reach our status line and log: held to the rule for peer texts.
        co_return fail(sanitize_peer_text(reply.message), kClipboardRefused);
    }
    if (std::holds_alternative<proto::ClipboardOffer::Files>(transfer.offer.value)) {
        report_clipboard_done("Файлы переданы — можно вставлять Ctrl+V");
    }
    co_return Status{};
}

// Maps the three outcomes of a write: an error sends its text, false means the clipboard changed
// meanwhile, true is success with no message.
proto::ClipboardReply reply_for(const Result<bool>& outcome) {
    if (!outcome) {
        std::string text = outcome.error().full();
        // Cut after 400 characters, never inside one.
        size_t at = 0;
        // `chars` counts characters while `at` counts bytes: a message of 500 two-byte Cyrillic
        // letters stops at 400 characters, with `at` at 800.
        for (size_t chars = 0; chars < kReplyChars && at < text.size(); ++chars) {
            size_t length = 1;
            (void)decode_utf8_char(std::string_view(text).substr(at), length);
            at += length;
        }
        // The bound keeps `resize` from padding the text with zero bytes should `at` pass its end.
        text.resize(std::min(at, text.size()));
        return {false, std::move(text)};
    }
    if (!*outcome) {
        return {false, "Буфер изменился во время передачи; скопируйте снова"};
    }
    return {true, ""};
}

}  // namespace quorvane::clipboard
