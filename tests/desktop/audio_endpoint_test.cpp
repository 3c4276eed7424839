/*
 * Checks how one sound endpoint is chosen: the default sink for loopback, the default microphone,
 * or a render endpoint named as a cable input. The name match and the hint text are tested alone;
 * the other tests fill a fake and call open_audio_endpoint(), whose first flag asks for loopback
 * and whose second asks for the cable.
 */
#include "desktop/audio/endpoint.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/os/sound_fake.h"

namespace quorvane::audio {
namespace {

using os::SoundEndpoint;
using os::SoundFlow;

TEST(AudioEndpoint, CableInputIsFoundInAnyCaseAnywhereInTheName) {
    struct Case {
        const char* name;
        bool cable;
    };
    // The phrase may sit inside a longer word, as in "inputs", but its two words must be separated
    // by a single space: two spaces or a hyphen do not match.
    const Case cases[] = {
        {"CABLE Input (VB-Audio Virtual Cable)", true},
        {"Cable input", true},
        {"my cable inputs", true},
        {"Виртуальный CaBlE iNpUt", true},
        {"cable input", true},
        {"Cable  Input", false},
        {"cable-input", false},
        {"CABLE Output (VB-Audio Virtual Cable)", false},
        {"cable inpu", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_cable_input(c.name), c.cable) << c.name;
    }
}

TEST(AudioEndpoint, CableHintNamesTheNullSinkAndEndsWithThePage) {
    const std::string hint = cable_hint();
    EXPECT_TRUE(hint.starts_with("для удалённого микрофона ")) << hint;
    EXPECT_NE(hint.find("module-null-sink"), std::string::npos);
    EXPECT_NE(hint.find("Cable Input"), std::string::npos);
    EXPECT_TRUE(hint.ends_with(std::string(". ") + build::kCableHintUrl)) << hint;
}

class AudioEndpointChoice : public ::testing::Test {
  protected:
    // The devices are opened once, before a test adds its endpoints to fake_, so a lookup has to
    // see what the fake holds at that moment. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        auto devices = fake_->factory()();
        ASSERT_TRUE(devices);
        devices_ = std::move(*devices);
    }
    std::shared_ptr<os::FakeSound> fake_ = os::FakeSound::create();
    std::unique_ptr<os::SoundDevices> devices_;
};

TEST_F(AudioEndpointChoice, CableSinkIsTheFirstRenderEndpointThatNamesIt) {
    // This endpoint comes first and its name matches, yet it must be passed over because it
    // records instead of playing.
    fake_->add_endpoint({SoundFlow::Capture, "mic", "Cable Input microphone", ""});
    fake_->add_endpoint({SoundFlow::Render, "speakers", "Speakers", "speakers.monitor"});
    fake_->add_endpoint({SoundFlow::Render, "cable1", "First CABLE Input", "cable1.monitor"});
    fake_->add_endpoint({SoundFlow::Render, "cable2", "Second cable input", "cable2.monitor"});
    auto endpoint = open_audio_endpoint(*devices_, false, true);
    ASSERT_TRUE(endpoint) << endpoint.error().full();
    // The opened endpoint carries the entry's second field, not the readable text that the match
    // looked at.
    EXPECT_EQ(endpoint->name, "cable1");
}

TEST_F(AudioEndpointChoice, WithoutACableTheHintIsTheError) {
    // With speakers present the result is the same: the default sink does not stand in for a
    // missing cable, and a capture endpoint with the right name does not count.
    for (bool with_speakers : {false, true}) {
        fake_->clear_endpoints();
        if (with_speakers) {
            fake_->add_endpoint({SoundFlow::Render, "speakers", "Speakers", "speakers.monitor"});
        }
        fake_->add_endpoint({SoundFlow::Capture, "cable", "CABLE Input", ""});
        auto endpoint = open_audio_endpoint(*devices_, false, true);
        ASSERT_FALSE(endpoint);
        EXPECT_EQ(endpoint.error().full(), cable_hint());
    }
}

TEST_F(AudioEndpointChoice, AnEnumerationFailureEndsTheSearch) {
    fake_->add_endpoint({SoundFlow::Render, "cable", "CABLE Input", "cable.monitor"});
    // A matching sink is there, but the failed listing wins, and its own error comes back instead
    // of the cable hint.
    fake_->fail_enumerate(Error("сервер не ответил"));
    auto endpoint = open_audio_endpoint(*devices_, false, true);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().full(), "сервер не ответил");
}

TEST_F(AudioEndpointChoice, LoopbackTakesTheDefaultSinkOtherwiseTheDefaultMicrophone) {
    fake_->add_endpoint({SoundFlow::Render, "speakers", "Speakers", "speakers.monitor"});
    // Only a sink exists so far, and asking for the microphone fails instead of falling back to
    // it. Once a capture endpoint is added, the same devices_ finds it without being reopened.
    auto microphone = open_audio_endpoint(*devices_, false, false);
    ASSERT_FALSE(microphone);
    EXPECT_EQ(microphone.error().full(), "нет устройства записи по умолчанию");

    fake_->add_endpoint({SoundFlow::Capture, "mic", "Microphone", ""});
    auto loopback = open_audio_endpoint(*devices_, true, false);
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->name, "speakers");
    microphone = open_audio_endpoint(*devices_, false, false);
    ASSERT_TRUE(microphone);
    EXPECT_EQ(microphone->name, "mic");
}

}  // namespace
}  // namespace quorvane::audio
