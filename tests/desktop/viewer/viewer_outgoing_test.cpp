// The viewer's outgoing loop loses nothing it has taken: when the window's messages, the
// microphone's packets and the thread reports are all waiting at once, whichever is handled
// first, every microphone packet taken from its channel is written to the host.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/runtime/channel.h"
#include "common/runtime/runtime.h"
#include "desktop/audio/link.h"
#include "desktop/viewer/message_loops.h"
#include "proto/frames.h"
#include "support/proto/memory_stream.h"

namespace quorvane::viewer {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::ViewerMessage;

// The kinds of the messages written to `stream`, in order, as (window messages, packets).
std::pair<size_t, size_t> written(const test::MemoryStream& stream) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    test::MemoryStream reader(stream.written());
    size_t window = 0;
    size_t microphone = 0;
    while (reader.unread() > 0) {
        auto message = runtime.block_on(quorvane::proto::read_viewer_message(reader));
        if (!message || !*message) {
            ADD_FAILURE() << "an unreadable message was written";
            break;
        }
        if ((*message)->get<ViewerMessage::Microphone>() != nullptr) {
            ++microphone;
        } else {
            ++window;
        }
    }
    return {window, microphone};
}

TEST(ViewerOutgoing, EveryMicrophonePacketTakenIsWrittenWhateverElseIsWaiting) {
    for (auto flavor : {RuntimeFlavor::CurrentThread, RuntimeFlavor::MultiThread}) {
        constexpr size_t kCount = 400;
        auto sound = audio::new_audio_link(false);
        {
            auto link = sound.link->lock();
            link->capture_stop = audio::new_stop_flag();
            link->microphone = true;
            link->microphone_allowed = true;
        }
        // Both channels full before the loop starts: every turn finds both ready.
        auto [packet_tx, packets] = make_channel<audio::CapturedPacket>(kCount);
        auto [window_tx, window] = make_unbounded_channel<ViewerMessage>();
        auto [report_tx, reports] = make_unbounded_channel<audio::AudioReport>();
        // Fresh for the whole run, however slow the machine.
        const auto captured = std::chrono::steady_clock::now() + 1h;
        for (uint64_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(packet_tx.try_send({{i, {1, 2, 3}}, captured}), TrySendResult::Sent);
            ASSERT_TRUE(window_tx.send(ViewerMessage{ViewerMessage::Ping{i}}));
        }
        window_tx = {};  // the loop ends once the window's messages are done

        Runtime runtime(flavor);
        test::MemoryStream stream;
        ASSERT_TRUE(runtime.block_on(
            run_viewer_outgoing(stream, window, *sound.link, packets, reports, 1h)));

        const auto [window_messages, microphone] = written(stream);
        EXPECT_EQ(window_messages, kCount);
        size_t left = 0;
        while (auto item = packets.try_recv()) {
            if (!*item || !item->has_value()) {
                break;
            }
            ++left;
        }
        EXPECT_EQ(microphone + left, kCount) << "packets taken but never written";
    }
}

}  // namespace
}  // namespace quorvane::viewer
