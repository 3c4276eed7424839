/*
 * Tests the framing of messages on a stream: a four-byte little-endian length, then the encoded
 * message. Streams are kept in memory, and run drives one coroutine to its end, so a test reads
 * like ordinary sequential code. The stream keeps its position between runs, which lets repeated
 * reads show whether a reader stopped at the right byte. Strict readers report a frame they cannot
 * decode as an error, while lenient ones log it and return an empty optional.
 */
#include "proto/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/log_capture.h"
#include "support/proto/memory_stream.h"

namespace quorvane::proto {
namespace {

using quorvane::test::MemoryStream;

// Runs the task on an io_context of its own and returns when no work is left. An exception from
// the task is rethrown in the completion handler and leaves through io.run(), so it reaches the
// test before the empty result could be dereferenced.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (error) {
            std::rethrow_exception(error);
        }
        result = std::move(value);
    });
    io.run();
    return std::move(*result);
}

// The length is given apart from the body so that a frame can claim more than it holds:
// frame_of(5, {1, 2, 3}) is 05 00 00 00 01 02 03.
Bytes frame_of(uint32_t length, Bytes body) {
    Bytes frame(4 + body.size());
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<uint8_t>(length >> (8 * i));
    }
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return frame;
}

TEST(Frames, LengthLimitIsOneMebibyteInclusive) {
    MemoryStream exact(frame_of(kMaxFrameSize, Bytes(kMaxFrameSize, 0x5A)));
    auto read = run(read_frame(exact));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), kMaxFrameSize);

    // One byte more: refused from the length alone, the body left unread.
    MemoryStream over(frame_of(kMaxFrameSize + 1, Bytes(16, 0)));
    auto refused = run(read_frame(over));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "слишком большое сообщение: 1048577 байт");
    EXPECT_EQ(over.unread(), 16u);

    // An empty frame is valid at this level; it becomes an error or a skipped message when a
    // reader tries to decode it.
    MemoryStream empty(frame_of(0, {}));
    auto nothing = run(read_frame(empty));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

// The error counts the bytes of the piece being read: the length field or the message.
TEST(Frames, StreamEndingEarlySaysHowMuchOfThePieceCame) {
    // The count starts again after the length field: in the last case seven bytes arrived, but the
    // error speaks of the three that belong to the message.
    const std::pair<Bytes, std::string> cases[] = {
        {{}, "stream finished early (0 bytes read)"},
        {{0x05, 0x00}, "stream finished early (2 bytes read)"},
        {frame_of(5, {}), "stream finished early (0 bytes read)"},
        {frame_of(5, {1, 2, 3}), "stream finished early (3 bytes read)"},
    };
    for (const auto& [input, text] : cases) {
        MemoryStream stream(input);
        auto read = run(read_frame(stream));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().full(), text);
        EXPECT_TRUE(read.error().is(ErrorKind::EarlyEof));
    }
}

// The host's reader of a viewer's session messages tells a viewer that finished its stream
// after a whole message (it has said everything) from one whose stream broke off inside one.
TEST(Frames, AStreamFinishedBetweenMessagesIsToldFromOneCutInsideAMessage) {
    const Bytes ping = frame_of(2, {0x04, 0x07});
    struct Case {
        Bytes tail;
        bool finished;
        size_t read;
    };
    // Just an empty tail counts as finished; a single byte of the next length already means a cut.
    // The last tail has its whole length field, so the count is of the message and is 1, not 5.
    // The text cannot tell the two endings apart for certain, since a stream ending right after a
    // length field also reports 0 bytes, hence the separate error kind.
    const Case cases[] = {
        {{}, true, 0},
        {{0x02}, false, 1},
        {{0x02, 0x00, 0x00}, false, 3},
        {{0x02, 0x00, 0x00, 0x00, 0x04}, false, 1},
    };
    for (const Case& c : cases) {
        Bytes input = ping;
        input.insert(input.end(), c.tail.begin(), c.tail.end());
        MemoryStream stream(input);
        EXPECT_EQ(*run(read_viewer_message_or_finish(stream)),
                  ViewerMessage(ViewerMessage::Ping{7}));
        auto ended = run(read_viewer_message_or_finish(stream));
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().full(),
                  fmt::format("stream finished early ({} bytes read)", c.read));
        EXPECT_EQ(ended.error().is(kFinishedBetweenFrames), c.finished) << c.tail.size();
        EXPECT_EQ(ended.error().is(ErrorKind::EarlyEof), !c.finished) << c.tail.size();
    }
}

TEST(Frames, MessageIsWrittenAsOneFrameInOneWrite) {
    MemoryStream stream;
    ASSERT_TRUE(run(write_rv_message(stream, RvClientMessage::Accept{300})));
    EXPECT_EQ(stream.written(), Bytes({0x03, 0x00, 0x00, 0x00, 0x01, 0xAC, 0x02}));
    EXPECT_EQ(stream.write_calls(), 1u);

    ASSERT_TRUE(run(write_host_message(stream, HostMessage::Pong{1500, 7})));
    ASSERT_TRUE(run(write_viewer_message(stream, ViewerMessage::Ping{1500})));
    EXPECT_EQ(stream.write_calls(), 3u);

    // What was written accumulates, so the three frames are read back from one stream in the order
    // they went out, and a wrong length in one would spoil the next.
    MemoryStream reader(stream.written());
    EXPECT_EQ(*run(read_rv_client_message(reader)), RvClientMessage(RvClientMessage::Accept{300}));
    EXPECT_EQ(*run(read_host_message(reader)), HostMessage(HostMessage::Pong{1500, 7}));
    EXPECT_EQ(*run(read_viewer_message(reader)), ViewerMessage(ViewerMessage::Ping{1500}));
}

TEST(Frames, StrictReadersFailOnUndecodableFrames) {
    MemoryStream empty(frame_of(0, {}));
    auto host = run(read_host_message(empty));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().full(), std::string(kEndOfBufferText));

    // This frame is whole and not empty, so the error differs from the one above: the tag is there
    // but names no message the reader knows.
    MemoryStream unknown(frame_of(1, {0x0E}));
    auto server = run(read_rv_message(unknown));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().full(), std::string(kDeserializeFailedText));

    // Extra bytes behind a message inside its frame are ignored.
    MemoryStream extra(frame_of(3, {0x0A, 0xFF, 0xFF}));
    auto support = run(read_rv_message(extra));
    ASSERT_TRUE(support);
    EXPECT_TRUE(support->is<RvServerMessage::WakeSupport>());
}

TEST(Frames, LenientReadersSkipUndecodableFramesAndStayInStep) {
    auto* log = quorvane::test::log_capture();
    ASSERT_NE(log, nullptr);
    // Drops what was logged earlier, so that the counts below cover this test's frames alone.
    log->take();
    MemoryStream viewer_stream;
    // The three bad frames stand before a good Ping. A skipped frame must be consumed to its end,
    // or the next read would take leftover bytes for a length and the Ping would never come out.
    for (const Bytes& frame :
         {frame_of(0, {}), frame_of(2, {21, 0}), frame_of(1, {25}), frame_of(2, {0x04, 0x07})}) {
        viewer_stream.feed(frame);
    }
    EXPECT_EQ(*run(read_viewer_message(viewer_stream)), std::nullopt);  // empty frame
    EXPECT_EQ(*run(read_viewer_message(viewer_stream)), std::nullopt);  // tag 21
    EXPECT_EQ(*run(read_viewer_message(viewer_stream)), std::nullopt);  // tag 25
    EXPECT_EQ(*run(read_viewer_message(viewer_stream)), ViewerMessage(ViewerMessage::Ping{7}));
    // One entry for each skipped frame, in reading order; the size in the text is that of the
    // body, without the four length bytes.
    const auto skipped = log->take();
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0].level, quorvane::LogLevel::Debug);
    EXPECT_EQ(skipped[0].target, "quorvane_net");
    EXPECT_EQ(skipped[0].message,
              "пропущено незнакомое сообщение (0 байт): Hit the end of buffer, expected more data");
    EXPECT_EQ(skipped[1].message,
              "пропущено незнакомое сообщение (2 байт): Deserialization failed");
    // The stream's end is still an error, not a skipped message.
    EXPECT_TRUE(run(read_viewer_message(viewer_stream)).error().is(ErrorKind::EarlyEof));

    MemoryStream host_stream(frame_of(1, {14}));
    host_stream.feed(frame_of(1, {0x01}));  // Confirm whose byte string is cut
    // Leniency covers a body that cannot be decoded, not a broken frame: this length is one byte
    // over the limit, so the read below is an error and not an empty optional.
    host_stream.feed(frame_of(kMaxFrameSize + 1, {}));
    EXPECT_EQ(*run(read_host_message_lenient(host_stream)), std::nullopt);
    EXPECT_EQ(*run(read_host_message_lenient(host_stream)), std::nullopt);
    const auto host_skips = log->take();
    // The known tag with its contents cut short is skipped just like the unknown one.
    ASSERT_EQ(host_skips.size(), 2u);
    EXPECT_EQ(host_skips[0].message,
              "пропущено незнакомое сообщение хоста (1 байт): Deserialization failed");
    EXPECT_FALSE(run(read_host_message_lenient(host_stream)));
}

}  // namespace
}  // namespace quorvane::proto
