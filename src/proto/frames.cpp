#include "proto/frames.h"

#include <fmt/core.h>

#include "common/log.h"

namespace quorvane::proto {

namespace {

constexpr std::string_view kLogTarget = "quorvane_net";

template <class T>
asio::awaitable<Result<T>> read_strict(FrameInput& in,
                                       Result<T> (*decode)(std::span<const uint8_t>)) {
    auto frame = co_await read_frame(in);
    if (!frame) {
        co_return quorvane::fail(std::move(frame).error());
    }
    co_return decode(*frame);
}

// The transport's error for a stream that ended `read` bytes into the piece of a frame being
// read (its length field or its message).
Error finished_early(size_t read, ErrorKind kind = ErrorKind::EarlyEof) {
    return Error(fmt::format("stream finished early ({} bytes read)", read), kind);
}

// A stream that ends before the first byte of a frame fails as one that ends inside it,
// but of kind `finished`.
asio::awaitable<Result<Bytes>> read_frame_ending(FrameInput& in, ErrorKind finished) {
    uint8_t length_field[4];
    auto read = co_await in.read_until_full(length_field);
    if (!read) {
        co_return quorvane::fail(std::move(read).error());
    }
    if (*read < sizeof(length_field)) {
        co_return quorvane::fail(
            finished_early(*read, *read == 0 ? finished : ErrorKind::EarlyEof));
    }
    const uint32_t length =
        static_cast<uint32_t>(length_field[0]) | static_cast<uint32_t>(length_field[1]) << 8 |
        static_cast<uint32_t>(length_field[2]) << 16 | static_cast<uint32_t>(length_field[3]) << 24;
    if (length > kMaxFrameSize) {
        co_return quorvane::fail(
            Error(fmt::format("слишком большое сообщение: {} байт", length), ErrorKind::Protocol));
    }
    Bytes message(length);
    auto body = co_await in.read_until_full(message);
    if (!body) {
        co_return quorvane::fail(std::move(body).error());
    }
    if (*body < length) {
        co_return quorvane::fail(finished_early(*body));
    }
    co_return message;
}

template <class T>
asio::awaitable<Result<std::optional<T>>> read_lenient(
    FrameInput& in, Result<T> (*decode)(std::span<const uint8_t>), std::string_view what,
    ErrorKind finished = ErrorKind::EarlyEof) {
    auto frame = co_await read_frame_ending(in, finished);
    if (!frame) {
        co_return quorvane::fail(std::move(frame).error());
    }
    auto message = decode(*frame);
    if (!message) {
        quorvane::log_debug(kLogTarget, "пропущено незнакомое сообщение{} ({} байт): {}", what,
                            frame->size(), message.error().full());
        co_return std::optional<T>{};
    }
    co_return std::optional<T>(std::move(*message));
}

}  // namespace

asio::awaitable<Result<Bytes>> read_frame(FrameInput& in) {
    return read_frame_ending(in, ErrorKind::EarlyEof);
}

namespace {

// Encodes behind 4 bytes kept for the length, so the frame is built in one
// buffer, which the coroutine owns while it writes.
template <class T>
Bytes encode_frame(const T& message) {
    Bytes frame;
    frame.reserve(kEncodeReserveBytes);
    frame.resize(4, 0);
    encode_into(message, frame);
    const auto length = static_cast<uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return frame;
}

asio::awaitable<Status> write_whole(FrameOutput& out, Bytes frame) {
    co_return co_await out.write_all(frame);
}

}  // namespace

asio::awaitable<Status> write_frame(FrameOutput& out, std::span<const uint8_t> message) {
    const auto length = static_cast<uint32_t>(message.size());
    Bytes frame;
    frame.reserve(4 + message.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), message.begin(), message.end());
    // Built before the coroutine starts, so `message` need not outlive the call.
    return write_whole(out, std::move(frame));
}

// The typed writers encode at once: the awaitable they give holds the frame,
// never a reference to the caller's message.
asio::awaitable<Status> write_host_message(FrameOutput& out, const HostMessage& message) {
    return write_whole(out, encode_frame(message));
}

asio::awaitable<Status> write_viewer_message(FrameOutput& out, const ViewerMessage& message) {
    return write_whole(out, encode_frame(message));
}

asio::awaitable<Status> write_rv_message(FrameOutput& out, const RvClientMessage& message) {
    return write_whole(out, encode_frame(message));
}

asio::awaitable<Status> write_rv_server_message(FrameOutput& out, const RvServerMessage& message) {
    return write_whole(out, encode_frame(message));
}

asio::awaitable<Result<HostMessage>> read_host_message(FrameInput& in) {
    return read_strict<HostMessage>(in, &decode_host_message);
}

asio::awaitable<Result<RvServerMessage>> read_rv_message(FrameInput& in) {
    return read_strict<RvServerMessage>(in, &decode_rv_server_message);
}

asio::awaitable<Result<RvClientMessage>> read_rv_client_message(FrameInput& in) {
    return read_strict<RvClientMessage>(in, &decode_rv_client_message);
}

asio::awaitable<Result<std::optional<ViewerMessage>>> read_viewer_message(FrameInput& in) {
    return read_lenient<ViewerMessage>(in, &decode_viewer_message, "");
}

asio::awaitable<Result<std::optional<HostMessage>>> read_host_message_lenient(FrameInput& in) {
    return read_lenient<HostMessage>(in, &decode_host_message, " хоста");
}

asio::awaitable<Result<std::optional<ViewerMessage>>> read_viewer_message_or_finish(
    FrameInput& in) {
    return read_lenient<ViewerMessage>(in, &decode_viewer_message, "", kFinishedBetweenFrames);
}

}  // namespace quorvane::proto
