// What the host has to say reaches the viewer's user as a desktop notice titled "Quorvane": a
// viewer session has no tray icon, so its notices go straight to the notification service
// (here the tray tests' stand-in on a private bus). The longest text a host sends, its
// microphone hint, arrives whole; anything longer arrives cut and without control characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer_text.h"
#include "common/runtime/runtime.h"
#include "common/utf8.h"
#include "desktop/audio/endpoint.h"
#include "desktop/audio/link.h"
#include "desktop/viewer/message_loops.h"
#include "desktop/viewer/viewer_wake.h"
#include "proto/session_messages.h"
#include "support/desktop/silent_viewer_ui.h"
#include "support/proto/memory_stream.h"
#include "support/scoped_env.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"

namespace quorvane::viewer {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::HostMessage;

// Runs the host-message loop over one message until the stream ends.
void receive(const HostMessage& message) {
    const auto body = quorvane::proto::encode_host_message(message);
    std::vector<uint8_t> bytes;
    const auto size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    bytes.insert(bytes.end(), body.begin(), body.end());
    Runtime runtime(RuntimeFlavor::CurrentThread);
    test::MemoryStream stream(std::move(bytes));
    test::SilentViewerUi ui;
    auto sound = audio::new_audio_link(false);
    auto clock_offset = std::make_shared<std::atomic<int64_t>>(0);
    ViewerWake wake("198.51.100.7\t123456789", fail("не нужен"));
    (void)runtime.block_on(run_host_messages(stream, ui, *sound.link, clock_offset, wake, 8s));
}

size_t chars_of(std::string_view text) {
    size_t count = 0;
    while (!text.empty()) {
        size_t length = 1;
        (void)decode_utf8_char(text, length);
        text.remove_prefix(length);
        ++count;
    }
    return count;
}

class ViewerNotices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        ASSERT_TRUE(area_.ok());
    }

    // The next notice the area receives.
    test::FakeNotice next_notice() {
        const size_t seen = seen_;
        EXPECT_TRUE(area_.wait_until([&] { return area_.notices().size() > seen; }));
        const auto notices = area_.notices();
        seen_ = notices.size();
        return notices.empty() ? test::FakeNotice{} : notices.back();
    }

    test::PrivateBus bus_;
    std::optional<test::ScopedEnv> session_;
    test::FakeNotificationArea area_{bus_.address(), false};
    size_t seen_ = 0;
};

TEST_F(ViewerNotices, TheHostsNoticesAndSoundHintArriveWholeAsQuorvaneNotices) {
    receive(HostMessage::Notice{"Монитор: Монитор отключён или недоступен"});
    auto notice = next_notice();
    EXPECT_EQ(notice.app_name, "Quorvane");
    EXPECT_EQ(notice.title, "Quorvane");
    EXPECT_EQ(notice.text, "Монитор: Монитор отключён или недоступен");

    // The longest text a host sends: the microphone hint, command and address included.
    const std::string hint = "Звук: " + audio::cable_hint();
    ASSERT_GT(chars_of(hint), kPeerTextMaxChars);
    receive(HostMessage::Notice{hint});
    EXPECT_EQ(next_notice().text, hint);
    receive(HostMessage::AudioStatus{true, false, hint});
    notice = next_notice();
    EXPECT_EQ(notice.title, "Quorvane");
    EXPECT_EQ(notice.text, hint);
}

TEST_F(ViewerNotices, ALongNoticeArrivesCutAndWithoutControlCharacters) {
    std::string text = "\x1b[2J\r\nначало\t";
    while (chars_of(text) < 5000) {
        text += "ж\x07";
    }
    receive(HostMessage::Notice{text});
    const std::string shown = next_notice().text;
    EXPECT_EQ(chars_of(shown), kPeerNoticeMaxChars);
    EXPECT_TRUE(shown.starts_with("[2Jначалож")) << shown.substr(0, 40);
    for (const char c : shown) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    }
}

}  // namespace
}  // namespace quorvane::viewer
