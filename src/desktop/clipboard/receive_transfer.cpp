#include "desktop/clipboard/receive_transfer.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.h"
#include "common/runtime/blocking.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "common/write_all.h"
#include "desktop/clipboard/send_transfer.h"
#include "desktop/clipboard/stall_watch.h"
#include "desktop/clipboard/status.h"
#include "os/png/png_codec.h"
#include "proto/clipboard_files.h"
#include "proto/clipboard_records.h"
#include "proto/frames.h"
#include "proto/utf8.h"

namespace quorvane::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 65536;
// Received pieces are written to their file a few at a time: each write on the blocking pool
// is a round trip between threads, which costs more than writing a piece.
constexpr size_t kWriteBlock = 8 * kChunk;
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

// Reads exactly `buffer.size()` bytes as one piece under the transfer's stall watch and adds
// them to the digest.
asio::awaitable<Status> receive_stall_timer(proto::FrameInput& in, TransferDigest& digest,
                                            std::span<uint8_t> buffer, StallWatch& watch) {
    watch.piece_started();
    Status got = co_await in.read_exact(buffer);
    watch.piece_ended();
    QV_CO_TRY(std::move(got));
    digest.add(buffer);
    co_return Status{};
}

// The first bytes that are not UTF-8, described as a conversion error would.
Status check_utf8(std::string_view text) {
    size_t index = 0;
    while (index < text.size()) {
        const proto::Utf8Char next = proto::next_utf8_char(text.substr(index));
        if (!next.code_point) {
            const auto lead = static_cast<uint8_t>(text[index]);
            const size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (expected > 1 && index + expected > text.size()) {
                bool prefix = true;
                for (size_t i = index + 1; i < text.size(); ++i) {
                    prefix = prefix && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
                }
                if (prefix) {
                    return failf("incomplete utf-8 byte sequence from index {}", index);
                }
            }
            return failf("invalid utf-8 sequence of 1 bytes from index {}", index);
        }
        index += next.length;
    }
    return {};
}

// A text or picture, read in pieces as files are: a picture of many MiB on a slow link takes
// far longer than one wait in all, and only a piece that does not come is a stall.
asio::awaitable<Result<std::vector<uint8_t>>> receive_whole(proto::FrameInput& in,
                                                            TransferDigest& digest, uint64_t size,
                                                            StallWatch& watch) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const auto piece =
            std::span(bytes).subspan(offset, std::min(kChunk, bytes.size() - offset));
        Status got = co_await receive_stall_timer(in, digest, piece, watch);
        QV_CO_TRY(std::move(got));
    }
    co_return bytes;
}

using Block = std::vector<uint8_t>;

// Writes `block` to `file` on the blocking pool and gives the buffer back. The job owns both,
// so a transfer dropped meanwhile leaves nothing there that points into its frame.
TaskHandle<Result<Block>> start_write(const asio::any_io_executor& executor,
                                      std::shared_ptr<UniqueFd> file, Block block) {
    return spawn(executor, spawn_blocking([file = std::move(file),
                                           block = std::move(block)]() mutable -> Result<Block> {
                     QV_TRY(write_all(file->get(), block));
                     return std::move(block);
                 }));
}

asio::awaitable<Result<std::vector<std::filesystem::path>>> write_received_entries(
    const std::vector<proto::ClipboardFileEntry>& entries, os::ReceivedFolder& folder,
    proto::FrameInput& in, TransferDigest& digest, uint64_t incoming, StallWatch& watch) {
    const auto executor = co_await asio::this_coro::executor;
    set_clipboard_status("получение", 0, incoming);
    auto last_status = Clock::now();
    uint64_t done = 0;
    std::vector<std::filesystem::path> top_level;
    Block block;
    Block spare;
    for (const auto& entry : entries) {
        if (entry.path.find('/') == std::string::npos) {
            top_level.push_back(folder.path() / entry.path);
        }
        // Names are made in the folder right here: quick, and the folder stays ours.
        if (entry.is_dir) {
            QV_CO_TRY(folder.create_folder(entry.path));
            continue;
        }
        UniqueFd created = QV_CO_TRY(folder.create_file(entry.path));
        const auto file = std::make_shared<UniqueFd>(std::move(created));
        // Pieces gather into a block while the previous block is being written: one write in
        // flight per file, and one round trip to the blocking pool per block, not per piece.
        std::optional<TaskHandle<Result<Block>>> writing;
        uint64_t remaining = entry.size;
        block.clear();
        while (remaining > 0) {
            const auto size = static_cast<size_t>(std::min<uint64_t>(remaining, kChunk));
            const size_t at = block.size();
            block.resize(at + size);
            Status got =
                co_await receive_stall_timer(in, digest, std::span(block).subspan(at), watch);
            QV_CO_TRY(std::move(got));
            remaining -= size;
            done += size;
            if (Clock::now() - last_status > kProgressPeriod) {
                set_clipboard_status("получение", done, incoming);
                last_status = Clock::now();
            }
            if (block.size() + kChunk <= kWriteBlock && remaining > 0) {
                continue;
            }
            if (writing) {
                Result<Block> written = co_await writing->join();
                spare = QV_CO_TRY(std::move(written));
            }
            writing = start_write(executor, file, std::move(block));
            block = std::move(spare);
            block.clear();
        }
        if (writing) {
            Result<Block> written = co_await writing->join();
            spare = QV_CO_TRY(std::move(written));
        }
    }
    co_return top_level;
}

}  // namespace

AsyncMutex& clipboard_receive_lock() {
    static AsyncMutex lock;
    return lock;
}

asio::awaitable<Status> receive_transfer(proto::FrameInput& in, const ReceivedHandOver& hand_over,
                                         const ReceiveOptions& options) {
    Result<proto::Bytes> read =
        co_await with_deadline(proto::read_frame(in), Clock::now() + options.wait);
    const proto::Bytes frame = QV_CO_TRY(std::move(read));
    const proto::ClipboardOffer offer = QV_CO_TRY(proto::decode_clipboard_offer(frame));
    const uint64_t incoming = QV_CO_TRY(check_offer(offer));

    Result<AsyncMutex::Guard> locked = co_await clipboard_receive_lock().lock();
    AsyncMutex::Guard guard = QV_CO_TRY(std::move(locked));
    TransferDigest digest;
    StallWatch watch(options.wait);
    ReceivedTransfer received{content::Empty{}, std::nullopt};
    if (const auto* text = std::get_if<proto::ClipboardOffer::Text>(&offer.value)) {
        Result<std::vector<uint8_t>> got =
            co_await watch.run(receive_whole(in, digest, text->size, watch));
        auto bytes = QV_CO_TRY(std::move(got));
        std::string value(bytes.begin(), bytes.end());
        QV_CO_TRY(check_utf8(value));
        received.content = content::Text{std::move(value)};
    } else if (const auto* png = std::get_if<proto::ClipboardOffer::Png>(&offer.value)) {
        Result<std::vector<uint8_t>> got =
            co_await watch.run(receive_whole(in, digest, png->size, watch));
        auto bytes = QV_CO_TRY(std::move(got));
        QV_CO_TRY(os::check_png(bytes));
        received.content = content::Png{std::move(bytes)};
    } else if (const auto* files = std::get_if<proto::ClipboardOffer::Files>(&offer.value)) {
        // The cache is held to what the list costs on disk, not to its bytes alone: a list of
        // empty entries is not free.
        const uint64_t cost = os::received_list_cost(files->entries);
        Result<os::ReceivedFolder> folder =
            options.cache.empty()
                ? os::create_received_folder(cost, options.cache_limit)
                : os::create_received_folder_in(options.cache, cost, options.cache_limit);
        received.folder = QV_CO_TRY(std::move(folder));
        Result<std::vector<std::filesystem::path>> paths = co_await watch.run(
            write_received_entries(files->entries, *received.folder, in, digest, incoming, watch));
        auto top_level = QV_CO_TRY(std::move(paths));
        received.content = content::Files{std::move(top_level)};
    }

    Sha256Digest sent{};
    Status got_digest = co_await with_deadline(in.read_exact(sent), Clock::now() + options.wait);
    QV_CO_TRY(std::move(got_digest));
    if (digest.finish() != sent) {
        co_return fail("Контрольная сумма буфера не совпала");
    }
    uint8_t extra = 0;
    Status end =
        co_await with_deadline(in.read_exact(std::span(&extra, 1)), Clock::now() + options.wait);
    if (end) {
        co_return fail("Лишние данные буфера");
    }
    if (!end.error().is(ErrorKind::EarlyEof)) {
        co_return std::unexpected(std::move(end).error());
    }
    co_return hand_over(std::move(received));
}

}  // namespace quorvane::clipboard
