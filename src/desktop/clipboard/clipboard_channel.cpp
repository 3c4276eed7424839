#include "desktop/clipboard/clipboard_channel.h"

#include <array>
#include <span>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "common/runtime/errors.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/select.h"
#include "common/runtime/timeout.h"
#include "desktop/clipboard/finish_wait.h"
#include "desktop/clipboard/receive_transfer.h"
#include "desktop/clipboard/send_transfer.h"
#include "desktop/clipboard/status.h"
#include "proto/clipboard_records.h"
#include "proto/frames.h"

namespace quorvane::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using quorvane::net::BiStream;
using quorvane::net::Connection;
using quorvane::net::SendStream;
using Magic = std::array<uint8_t, 8>;

// The code a dropped transfer stream is reset with.
constexpr uint64_t kTransferAbandoned = 0;

// Resets a transfer stream that is dropped before its end, so that the peer fails at once
// on a stream that ended early and nothing more of it is sent.
class AbandonUnlessDone {
  public:
    explicit AbandonUnlessDone(SendStream& stream) : stream_(stream) {}
    ~AbandonUnlessDone() {
        if (!done_) {
            stream_.reset(kTransferAbandoned);
        }
    }
    AbandonUnlessDone(const AbandonUnlessDone&) = delete;
    AbandonUnlessDone& operator=(const AbandonUnlessDone&) = delete;
    void done() { done_ = true; }

  private:
    SendStream& stream_;
    bool done_ = false;
};

asio::awaitable<Status> read_magic(proto::FrameInput& in, Magic& magic,
                                   const ChannelOptions& options) {
    Status read = co_await with_deadline(in.read_exact(magic), Clock::now() + options.wait);
    co_return read;
}

// The handshake stream, once both ends showed the magic and finished their send halves.
asio::awaitable<Result<BiStream>> handshake(const Connection& connection, ClipboardSide side,
                                            const ChannelOptions& options) {
    Magic magic{};
    BiStream stream;
    if (side == ClipboardSide::Viewer) {
        Result<BiStream> opened = co_await connection.open_bi();
        stream = QV_CO_TRY(std::move(opened));
        Status wrote = co_await stream.send.write_all(proto::kClipboardMagic);
        QV_CO_TRY(std::move(wrote));
        Status echoed = co_await read_magic(stream.recv, magic, options);
        QV_CO_TRY(std::move(echoed));
        if (magic != proto::kClipboardMagic) {
            co_return fail("Неверный ответ канала буфера");
        }
    } else {
        Result<BiStream> accepted = co_await connection.accept_bi();
        stream = QV_CO_TRY(std::move(accepted));
        Status read = co_await read_magic(stream.recv, magic, options);
        QV_CO_TRY(std::move(read));
        if (magic != proto::kClipboardMagic) {
            co_return fail("Неизвестный канал буфера");
        }
        Status wrote = co_await stream.send.write_all(magic);
        QV_CO_TRY(std::move(wrote));
    }
    Status finished = co_await stream.send.finish();
    QV_CO_TRY(std::move(finished));
    co_return stream;
}

// Waits for a publication after the initial one, at most one wait.
asio::awaitable<Status> wait_first_publication(WatchReceiver<PublishedClipboard>& published,
                                               const ChannelOptions& options) {
    if (published.borrow_and_update()->generation != 0) {
        co_return Status{};
    }
    Status changed = co_await with_deadline(published.changed(), Clock::now() + options.wait);
    co_return changed;
}

// A receiver that refused the transfer stops reading, so the sending or the finish fails;
// its reply says why.
asio::awaitable<Status> refusal_or(const Connection& connection, BiStream& stream,
                                   const OutgoingTransfer& outgoing, const SendOptions& options,
                                   Status failed) {
    if (failed.error().is(ErrorKind::Timeout) || connection.is_closed()) {
        co_return failed;
    }
    Status reply = co_await read_transfer_reply(stream.recv, outgoing, options);
    co_return !reply && reply.error().is(kClipboardRefused) ? reply : failed;
}

// Counts what a transfer writes on its stream, for the floor of the finish wait.
class CountedOutput final : public proto::FrameOutput {
  public:
    explicit CountedOutput(SendStream& stream) : stream_(stream) {}
    asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
        Status wrote = co_await stream_.write_all(bytes);
        if (wrote) {
            written_ += bytes.size();
        }
        co_return wrote;
    }
    uint64_t written() const { return written_; }

  private:
    SendStream& stream_;
    uint64_t written_ = 0;
};

// One outgoing transfer on a stream of its own, up to the receiver's reply.
asio::awaitable<Status> send_one(const Connection& connection, const OutgoingTransfer& outgoing,
                                 const ChannelOptions& options) {
    QV_CO_TRY(check_offer(outgoing.offer));
    Result<BiStream> opened = co_await connection.open_bi();
    BiStream stream = QV_CO_TRY(std::move(opened));
    stream.send.set_priority(kClipboardStreamPriority);
    AbandonUnlessDone abandon(stream.send);

    const SendOptions send_options{options.wait};
    CountedOutput counted(stream.send);
    Status sent = co_await send_transfer(counted, outgoing, send_options);
    if (!sent) {
        co_return co_await refusal_or(connection, stream, outgoing, send_options, std::move(sent));
    }
    Status finished =
        co_await finish_while_acknowledged(stream.send, counted.written(), options.wait);
    if (!finished) {
        if (finished.error().is(ErrorKind::Timeout)) {
            co_return fail("Нет подтверждения буфера");
        }
        // Everything was sent before the receiver refused: only the finish met its stop.
        co_return co_await refusal_or(connection, stream, outgoing, send_options,
                                      std::move(finished));
    }
    abandon.done();
    // The receiver has everything: its reply is due within one wait.
    Status reply = co_await read_transfer_reply(stream.recv, outgoing, send_options);
    co_return reply;
}

// Sends each new local content until the published channel closes; a newer content drops
// the transfer in flight.
asio::awaitable<Status> send_loop(Connection connection, ClipboardSide side,
                                  WatchReceiver<PublishedClipboard>& published,
                                  const ChannelOptions& options) {
    bool first = true;
    for (;;) {
        const PublishedClipboard current = published.borrow_and_update();
        // The host's content at the start stays at home; the viewer brings its own along.
        const bool send =
            current->outgoing && (first ? side == ClipboardSide::Viewer : !current->from_remote);
        first = false;
        if (send) {
            auto raced = co_await select(send_one(connection, *current->outgoing, options),
                                         published.changed());
            if (raced.index() == 1) {
                QV_CO_TRY(std::get<1>(std::move(raced)));
                continue;  // overtaken: the newer content goes instead
            }
            if (Status sent = std::get<0>(std::move(raced)); !sent) {
                if (sent.error().is(ErrorKind::Cancelled)) {
                    co_return sent;
                }
                report_clipboard_error("Передача буфера: " + sent.error().full());
            }
        }
        Status changed = co_await published.changed();
        QV_CO_TRY(std::move(changed));
    }
}

asio::awaitable<void> write_reply(BiStream& stream, const proto::ClipboardReply& reply,
                                  const ChannelOptions& options) {
    const proto::Bytes frame = proto::encode_clipboard_reply(reply);
    const auto deadline = Clock::now() + options.wait;
    Status wrote = co_await with_deadline(proto::write_frame(stream.send, frame), deadline);
    if (wrote) {
        Status finished = co_await with_deadline(stream.send.finish(), deadline);
        (void)finished;
    }
}

// Receives and answers the peer's transfers one after another.
asio::awaitable<Status> receive_loop(Connection connection, ClipboardService& service,
                                     const ChannelOptions& options) {
    for (;;) {
        Result<BiStream> accepted = co_await connection.accept_bi();
        BiStream stream = QV_CO_TRY(std::move(accepted));
        const uint64_t generation = service.generation->load();
        Result<bool> outcome =
            co_await receive_clipboard(generation, stream.recv, service, options);
        if (!outcome && outcome.error().is(ErrorKind::Cancelled)) {
            co_return std::unexpected(std::move(outcome).error());
        }
        if (!outcome) {
            report_clipboard_error("Приём буфера: " + outcome.error().full());
            // Whatever the sender still has for us is not wanted.
            stream.recv.stop(0);
        }
        // Named: g++ 12 destroys temporaries of a co_await expression twice.
        const proto::ClipboardReply reply = reply_for(outcome);
        co_await write_reply(stream, reply, options);
    }
}

asio::awaitable<Status> connection_watch(Connection connection) {
    Error ended = co_await connection.closed();
    (void)ended;
    co_return Status{};
}

asio::awaitable<void> transport_task(Connection connection, ClipboardSide side,
                                     ClipboardService& service, ChannelOptions options) {
    auto channel = clipboard_channel(connection, side, service, options);
    Status ended = co_await std::move(channel);
    if (!ended && !ended.error().is(ErrorKind::Cancelled) && !connection.is_closed()) {
        report_clipboard_error("Общий буфер: " + ended.error().full());
    }
}

}  // namespace

asio::awaitable<Result<bool>> receive_clipboard(uint64_t generation, proto::FrameInput& in,
                                                ClipboardService& service,
                                                const ChannelOptions& options) {
    ReceiveOptions receive_options;
    receive_options.wait = options.wait;
    receive_options.cache = options.cache;
    receive_options.cache_limit = options.cache_limit;
    bool files = false;
    auto [reply, answer] = make_oneshot<Result<bool>>();
    // Sent while the receive lock is held: the worker gets the transfers of all connections
    // in the order they arrived. Its answer is awaited without the lock.
    const ReceivedHandOver hand_over = [&](ReceivedTransfer received) -> Status {
        files = std::holds_alternative<content::Files>(received.content);
        ClipboardWriteRequest request{std::move(received.content), std::move(received.folder),
                                      generation, std::move(reply)};
        if (Status sent = service.requests.send(std::move(request)); !sent) {
            // The request, and with it a received folder, went with the refusal.
            return std::unexpected(std::move(sent).error().context("Поток буфера остановлен"));
        }
        return {};
    };
    Status handed = co_await receive_transfer(in, hand_over, receive_options);
    QV_CO_TRY(std::move(handed));
    Result<Result<bool>> answered =
        co_await with_deadline(answer.recv(), Clock::now() + options.wait);
    if (!answered) {
        if (answered.error().is(ErrorKind::Timeout)) {
            co_return fail("Буфер не ответил");
        }
        co_return std::unexpected(std::move(answered).error());
    }
    const bool written = QV_CO_TRY(std::move(*answered));
    if (written && files) {
        report_clipboard_done("Файлы получены — можно вставлять Ctrl+V");
    }
    co_return written;
}

asio::awaitable<Status> clipboard_channel(Connection connection, ClipboardSide side,
                                          ClipboardService& service,
                                          const ChannelOptions& options) {
    Result<BiStream> shaken = co_await handshake(connection, side, options);
    BiStream handshake_stream = QV_CO_TRY(std::move(shaken));

    WatchReceiver<PublishedClipboard> published = service.published.subscribe();
    Status first = co_await wait_first_publication(published, options);
    QV_CO_TRY(std::move(first));

    auto raced = co_await select(connection_watch(connection),
                                 send_loop(connection, side, published, options),
                                 receive_loop(connection, service, options));
    handshake_stream.recv.stop(0);
    switch (raced.index()) {
        case 0:
            co_return Status{};
        case 1:
            co_return std::get<1>(std::move(raced));
        default:
            co_return std::get<2>(std::move(raced));
    }
}

TaskHandle<void> spawn_clipboard_transport(const asio::any_io_executor& executor,
                                           Connection connection, ClipboardSide side,
                                           ClipboardService& service, ChannelOptions options) {
    return spawn(executor,
                 transport_task(std::move(connection), side, service, std::move(options)));
}

}  // namespace quorvane::clipboard
