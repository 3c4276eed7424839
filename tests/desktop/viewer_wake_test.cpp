// The viewer's side of wake access: the wake key it offers the host, and the host's adapters
// and grant arriving among the host's messages and landing in the wake profile.
#include <gtest/gtest.h>

#include <fstream>

#include "common/runtime/runtime.h"
#include "desktop/audio/link.h"
#include "desktop/viewer/message_loops.h"
#include "desktop/viewer/viewer_wake.h"
#include "net/device_key.h"
#include "net/wol/grant.h"
#include "net/wol/wake_store.h"
#include "proto/session_messages.h"
#include "support/desktop/silent_viewer_ui.h"
#include "support/log_capture.h"
#include "support/proto/memory_stream.h"
#include "support/temp_dir.h"

namespace quorvane::viewer {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::HostMessage;
namespace wol = quorvane::net::wol;

// Both the ViewerWake objects and the store lookup at the end of the first test use this key, a
// server address and a computer ID joined by a tab. The lookup finds the saved profile only if the
// two strings are identical.
const std::string kComputer = "198.51.100.7\t123456789";

// Frames one message the way the loop reads it: four length bytes, lowest first, then the body. A
// body of 300 bytes (0x012C) is preceded by 2C 01 00 00.
void append_message(std::vector<uint8_t>& out, const HostMessage& message) {
    const auto body = quorvane::proto::encode_host_message(message);
    const auto size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
}

// Runs the host-message loop over `messages` until the stream ends.
Error run_messages(const std::vector<HostMessage>& messages, ViewerWake& wake) {
    std::vector<uint8_t> bytes;
    for (const auto& message : messages) {
        append_message(bytes, message);
    }
    Runtime runtime(RuntimeFlavor::CurrentThread);
    // The stream holds just these frames, so the loop runs out of input after the last one. That
    // end comes back as an EarlyEof error, which the tests therefore treat as the good outcome.
    test::MemoryStream stream(std::move(bytes));
    test::SilentViewerUi ui;
    auto sound = audio::new_audio_link(false);
    auto clock_offset = std::make_shared<std::atomic<int64_t>>(0);
    return runtime.block_on(run_host_messages(stream, ui, *sound.link, clock_offset, wake, 8s))
        .value();
}

std::vector<std::string> warnings(test::LogCapture* capture) {
    std::vector<std::string> out;
    for (const auto& record : capture->take()) {
        if (record.level == LogLevel::Warn) {
            out.push_back(record.message);
        }
    }
    return out;
}

quorvane::proto::WakeAdapter adapter(std::string name, std::string mac) {
    quorvane::proto::WakeAdapter out;
    out.name = std::move(name);
    out.mac = std::move(mac);
    out.wired = true;
    out.connected = true;
    out.ipv4 = std::make_pair(asio::ip::make_address_v4("192.168.7.20"), uint8_t{24});
    return out;
}

TEST(ViewerWakeAccess, AdaptersAndTheGrantForThisViewerLandInTheProfile) {
    test::TempDir dir;
    ViewerWake wake(kComputer, dir.path());
    const auto viewer_key = wake.remember_access({"198.51.100.7"});
    ASSERT_TRUE(viewer_key) << viewer_key.error().full();
    ASSERT_EQ(viewer_key->size(), 32u);
    // The same key at every connection.
    EXPECT_EQ(ViewerWake(kComputer, dir.path()).remember_access({"198.51.100.7"}), *viewer_key);

    const auto host = *quorvane::net::load_device_key();
    quorvane::proto::Grant grant;
    grant.target = quorvane::net::copy_public_key(host);
    grant.viewer = *viewer_key;
    grant.macs = {"aabbccddee01"};
    grant.expires = wol::unix_now_seconds() + wol::kGrantLifetimeSeconds;
    // The signature is made last because it covers the other fields; changing any of them
    // afterwards would invalidate it.
    grant.signature = quorvane::net::sign_ed25519(host, wol::grant_signing_bytes(grant));

    // The first adapter's "zz" is not a MAC. It has to be dropped without ending the loop or
    // taking the place of eth0, so exactly one adapter is expected below.
    const Error ended =
        run_messages({HostMessage{HostMessage::WakeAdapters{
                          {adapter("bad", "zz"), adapter("eth0", "AA:BB:CC:DD:EE:01")}}},
                      HostMessage{HostMessage::WakeAccess{grant}}},
                     wake);
    EXPECT_TRUE(ended.is(ErrorKind::EarlyEof)) << ended.full();

    const auto profile = wol::wake_profile_for(wol::open_wake_store(dir.path()), kComputer);
    ASSERT_EQ(profile.adapters.size(), 1u);
    EXPECT_EQ(profile.adapters[0].name, "eth0");
    EXPECT_EQ(profile.mac, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(profile.destination, "192.168.7.255:9");
    EXPECT_EQ(profile.access.grant, grant);
    EXPECT_EQ(profile.access.servers, std::vector<std::string>{"198.51.100.7"});
}

TEST(ViewerWakeAccess, WakeTroubleIsLoggedAndTheLoopGoesOn) {
    auto* capture = test::log_capture();
    if (capture == nullptr) {
        GTEST_SKIP() << "another logger is installed";
    }
    test::TempDir dir;
    // A file where the data folder should be: nothing can be saved.
    const auto blocked = dir.path() / "blocked";
    // The temporary stream closes at the end of the statement, so the file is in place before
    // ViewerWake is built on its path.
    std::ofstream(blocked) << "x";
    ViewerWake wake(kComputer, blocked);
    // Throws away whatever was logged so far, so that the two warnings counted below come from the
    // messages alone.
    capture->take();

    // Apart from the MAC the grant stays at its defaults, so it carries no valid signature and
    // does not name this viewer's key.
    quorvane::proto::Grant foreign;
    foreign.macs = {"aabbccddee01"};
    // The notice follows two messages that fail. Reaching EarlyEof shows that neither failure
    // stopped the loop before the end of the stream.
    const Error ended = run_messages(
        {HostMessage{HostMessage::WakeAdapters{{adapter("eth0", "AA:BB:CC:DD:EE:01")}}},
         HostMessage{HostMessage::WakeAccess{foreign}},
         HostMessage{HostMessage::Notice{"ещё на связи"}}},
        wake);
    EXPECT_TRUE(ended.is(ErrorKind::EarlyEof)) << ended.full();
    const auto logged = warnings(capture);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].starts_with("сохранить Wake-on-LAN: ")) << logged[0];
    // The reason after the prefix comes from the system, so the test only asks that there is one.
    EXPECT_GT(logged[0].size(), std::string("сохранить Wake-on-LAN: ").size());
    EXPECT_EQ(logged[1], "Разрешение пробуждения: Некорректное разрешение пробуждения");

    // The folder argument may be an error instead of a path. It is kept until the key is asked for
    // and then returned with its text unchanged.
    ViewerWake no_folder(kComputer, fail("нет папки настроек"));
    EXPECT_EQ(no_folder.remember_access({}).error().full(), "нет папки настроек");
}

}  // namespace
}  // namespace quorvane::viewer
