/*
 * Exercises the H.264 encoder layer against a scripted codec, and in the last test against the
 * codecs that libav_codecs() offers. In the scripted tests a picture goes in through encode_frame,
 * is converted into one of the codec's NV12 input slots and submitted, and the units come back as
 * events which the test queued. The script and the record of calls live in the fake codec, so each
 * test queues its events before the encode call that consumes them. Pictures submitted but not yet
 * answered stay in the encoder's owed list, which is how late units get their stamps.
 */
#include "desktop/encoder/h264_encoder.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <cstring>
#include <deque>
#include <thread>

#include "os/ffmpeg/decoder_h264.h"
#include "os/video_h264_nal.h"

namespace quorvane::encoder {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = os::EncoderEvent::Kind;

os::EncoderEvent need_input() {
    return {Kind::NeedInput, {}, 0, {}};
}
// Fills in just the data and keyframe flag. The unit names no picture of its own, so the encoder
// gives it the stamps of the oldest picture still owed.
os::EncoderEvent output(Bytes data, bool keyframe) {
    return {Kind::HaveOutput, {std::move(data), keyframe}, 0, {}};
}

// A codec whose events the test scripts: `queued` events are handed out in
// order; `after_submit` are queued by each submit.
class FakeCodec : public os::VideoEncoder {
  public:
    std::deque<os::EncoderEvent> queued;
    // One entry is used up per submit, in order. An empty entry means that submit causes no
    // events, and once the list runs out further submits queue nothing.
    std::deque<std::vector<os::EncoderEvent>> after_submit;
    // Takes effect only when `queued` is empty: events already scripted are still delivered before
    // the codec reports that it has ended.
    bool closed = false;
    struct Submitted {
        size_t slot;
        uint64_t time_us;
        bool keyframe;
        uint8_t luma;  // first luma byte of the slot when submitted
    };
    std::vector<Submitted> submitted;
    Bytes header;
    // While this is set, set_bitrate refuses with a copy of it and records nothing in `bitrates`.
    std::optional<Error> bitrate_error;
    std::vector<uint32_t> bitrates;

    FakeCodec(uint32_t width, uint32_t height) : name_("fake") {
        for (auto& slot : slots_) {
            slot.resize(width, height);
        }
    }
    const std::string& name() const override { return name_; }
    // Hands out the planes of the slot itself, so what the encoder writes there is what submit
    // later sees. The index must be below os::kEncoderInputSlots.
    Result<os::Nv12Planes> input_slot(size_t index) override { return slots_[index].planes(); }
    Status submit(size_t index, uint64_t time_us, bool keyframe) override {
        // The luma byte is read now because the slot is overwritten when its turn comes round
        // again.
        submitted.push_back({index, time_us, keyframe, slots_[index].y()[0]});
        // Copied for the same reason: a reference to the slot would show a later picture by the
        // time the test compares it.
        if (keep_pictures) {
            pictures.emplace_back().copy_from(slots_[index]);
        }
        if (!after_submit.empty()) {
            // The events join the end of the queue, behind those not yet read, so a unit left over
            // from an earlier submit still comes out first.
            for (auto& event : after_submit.front()) {
                queued.push_back(std::move(event));
            }
            after_submit.pop_front();
        }
        return {};
    }
    // Three outcomes that the encoder must tell apart: an event, a Closed error, or an empty
    // optional once the deadline has passed.
    Result<std::optional<os::EncoderEvent>> next_event(
        std::chrono::steady_clock::time_point deadline) override {
        if (!queued.empty()) {
            auto event = std::move(queued.front());
            queued.pop_front();
            return std::optional<os::EncoderEvent>(std::move(event));
        }
        if (closed) {
            return fail("поток кодера завершился", ErrorKind::Closed);
        }
        // Nothing can arrive during the sleep, since the test queues events on this same thread. A
        // call with nothing scripted therefore costs its whole timeout in real time.
        std::this_thread::sleep_until(deadline);
        return std::optional<os::EncoderEvent>();
    }
    Status set_bitrate(uint32_t bitrate) override {
        if (bitrate_error) {
            return std::unexpected(*bitrate_error);
        }
        bitrates.push_back(bitrate);
        return {};
    }
    // Accepted without being recorded: the tests see a picture's own rate through the told_bits of
    // its unit instead.
    Status set_next_picture_bitrate(uint32_t) override { return {}; }
    Status set_next_picture_focus(const os::PictureArea& area) override {
        foci.push_back(area);
        return {};
    }
    std::vector<uint8_t> sequence_header() override { return header; }
    // What the codec was handed: each submitted picture, and each focus it was told.
    bool keep_pictures = false;
    std::vector<os::Nv12Image> pictures;
    std::vector<os::PictureArea> foci;

  private:
    std::string name_;
    os::Nv12Image slots_[os::kEncoderInputSlots];
};

// Sets up an encoder that scales 128x64 pictures down to 64x32 at 60 frames per second, with a
// starting rate of 2000000 bits per second and a fake codec behind it.
struct EncoderTest : ::testing::Test {
    static constexpr uint32_t kWidth = 64;
    static constexpr uint32_t kHeight = 32;
    std::vector<std::string> log;
    // The level is put before the text so that a test can check both with one string comparison;
    // levels other than Warn and Debug get no prefix.
    CaptureLog sink = [this](LogLevel level, std::string_view, const std::string& text) {
        const char* label = level == LogLevel::Warn    ? "warn: "
                            : level == LogLevel::Debug ? "debug: "
                                                       : "";
        log.push_back(label + text);
    };
    // Not owned: the codec belongs to the encoder after SetUp, so this pointer is good only as
    // long as `encoder` holds it.
    FakeCodec* fake = nullptr;
    std::optional<H264Encoder> encoder;
    os::BgraImage picture;

    void SetUp() override {
        auto made = std::make_unique<FakeCodec>(kWidth, kHeight);
        // Taken before the factory moves the pointer away; afterwards `made` is null.
        fake = made.get();
        // The factory gives away the one codec made above and refers to a local variable, so it
        // can serve a single opening, and only while SetUp runs.
        CodecSource source{
            [] { return std::vector<std::string>{"fake"}; },
            [&made](const std::string&,
                    const os::EncoderSettings&) -> Result<std::unique_ptr<os::VideoEncoder>> {
                return std::unique_ptr<os::VideoEncoder>(std::move(made));
            }};
        auto found =
            find_h264_encoder(source, "экран", 128, 64, kWidth, kHeight, 60, 2000000, sink);
        ASSERT_TRUE(found) << found.error().full();
        encoder.emplace(std::move(*found));
        picture.resize(128, 64);
        paint(255);
    }
    // Fills row by row, four bytes a pixel, with one value for all channels, which makes a pure
    // grey: 255 is white and 0 is black.
    void paint(uint8_t grey) {
        for (uint32_t y = 0; y < picture.height; ++y) {
            std::fill(picture.row(y), picture.row(y) + picture.width * 4, grey);
        }
    }
    // The second stamp is set 5 later than the capture time so that a mix-up of the two shows: a
    // picture taken at 100 must come back with capture_us 100 and since_us 105.
    Result<std::vector<EncoderOutput>> encode(uint64_t time, bool keyframe = false) {
        return encode_frame(*encoder, picture, time, time + 5, keyframe);
    }
};

TEST_F(EncoderTest, FeedsConvertedPicturesInTurnAndReturnsTheirUnits) {
    EXPECT_EQ(encoder->name, "fake");
    EXPECT_EQ(log, (std::vector<std::string>{"кодер: fake, 64x32@60, 2.0 Мбит/с"}));
    // The first input request has to be queued by hand. After that each submit asks for the next
    // picture and delivers the unit of the current one.
    fake->queued.push_back(need_input());
    for (int i = 0; i < 4; ++i) {
        fake->after_submit.push_back({need_input(), output({uint8_t(i)}, false)});
    }
    // Four pictures, one more than the slots in rotation, so the expected slots are 0, 1, 2 and
    // then 0 again. White and black alternate to show that each slot holds its own picture.
    for (int i = 0; i < 4; ++i) {
        paint(i % 2 == 0 ? 255 : 0);
        auto units = encode(1000 + i, i == 2);
        ASSERT_TRUE(units) << units.error().full();
        ASSERT_EQ(units->size(), 1u);
        EXPECT_EQ((*units)[0].data, Bytes{uint8_t(i)});
    }
    ASSERT_EQ(fake->submitted.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fake->submitted[i].slot, i % 3);
        EXPECT_EQ(fake->submitted[i].time_us, 1000 + i);
        EXPECT_EQ(fake->submitted[i].keyframe, i == 2);
        // White is 235 and black 16 in studio range: the picture was converted.
        EXPECT_EQ(fake->submitted[i].luma, i % 2 == 0 ? 235 : 16);
    }
}

// A late unit keeps its own picture's stamps, whichever call hands it out.
TEST_F(EncoderTest, LateOutputComesWithTheNextCallStampedWithItsOwnPicture) {
    fake->queued.push_back(need_input());
    fake->after_submit.push_back({need_input()});
    // The second submit releases both units, but the call returns as soon as it has unit 1. The
    // input request and unit 2 stay queued for the third call.
    fake->after_submit.push_back({output({1}, true), need_input(), output({2}, false)});
    auto first = encode(100);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());  // after waiting 100 ms
    auto second = encode(200);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].data, (Bytes{1}));
    EXPECT_EQ((*second)[0].picture, 1u);
    EXPECT_EQ((*second)[0].capture_us, 100u);
    EXPECT_EQ((*second)[0].since_us, 105u);
    // The third call takes the pending input request, submits, and then finds
    // unit 2 ready.
    fake->after_submit.push_back({need_input()});
    auto third = encode(300);
    ASSERT_TRUE(third);
    ASSERT_EQ(third->size(), 1u);
    EXPECT_EQ((*third)[0].data, (Bytes{2}));
    EXPECT_EQ((*third)[0].picture, 2u);
    EXPECT_EQ((*third)[0].capture_us, 200u);
    // Units 1 and 2 have settled the first two pictures, so only the third, sent at 300, is still
    // owed.
    EXPECT_EQ(encoder->owed.size(), 1u);
}

// A codec that names the picture of each unit (by the time it was given) and skips one: the
// units are stamped by what the codec says, and the skipped picture is owed no more.
TEST_F(EncoderTest, UnitsAreStampedWithThePictureTheCodecNames) {
    // Names the picture by its submission time, which takes precedence over the order in which
    // pictures were sent.
    auto timed = [](Bytes data, uint64_t time_us) {
        auto event = output(std::move(data), false);
        event.unit.time_us = time_us;
        return event;
    };
    // All three requests are available at once. The first call may read the later ones while it
    // waits for output, so the encoder has to keep them as credit for the following pictures.
    fake->queued = {need_input(), need_input(), need_input()};
    fake->after_submit = {{}, {}, {timed({1}, 10), timed({3}, 30)}};
    ASSERT_TRUE(encode(10));
    ASSERT_TRUE(encode(20));
    auto units = encode(30);
    ASSERT_TRUE(units);
    // One unit ends the wait, although the unit for time 30 is already queued behind it.
    ASSERT_EQ(units->size(), 1u);
    EXPECT_EQ((*units)[0].capture_us, 10u);
    EXPECT_EQ((*units)[0].picture, 1u);
    auto late = take_late_output(*encoder);
    ASSERT_TRUE(late);
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ((*late)[0].capture_us, 30u);
    EXPECT_EQ((*late)[0].picture, 3u);
    // Three pictures were sent and two units came. The unit for time 30 also clears the picture
    // sent at 20, which would otherwise stay owed for good and shift the stamps of later units.
    EXPECT_TRUE(encoder->owed.empty());
}

// What the capture reads off a unit to know what its picture still lacks: the codec's quantiser
// and the share of the rate the picture was told, its own for one picture or else the running
// one, whichever encode call hands the unit out.
TEST_F(EncoderTest, UnitsCarryTheirQuantiserAndTheShareTheirPictureWasTold) {
    auto coded = [](uint64_t time_us, int quantiser) {
        auto event = output({1}, false);
        event.unit.time_us = time_us;
        event.unit.quantiser = quantiser;
        return event;
    };
    fake->queued = {need_input(), need_input(), need_input()};
    fake->after_submit = {{coded(10, 30)}, {}, {coded(20, 18), coded(30, -1)}};
    // Sets the running rate. The first picture has no rate of its own and goes out under this one.
    set_encoder_bitrate(*encoder, 3000000, sink);
    ASSERT_TRUE(encode(10));
    // Applies to the next picture only. Its share is the rate divided by the 60 frames per second:
    // 12000000 / 60 = 200000 bits.
    set_picture_bitrate(*encoder, 12000000);
    ASSERT_TRUE(encode(20));
    set_picture_bitrate(*encoder, 30000000);  // more than six times the running rate
    auto units = encode(30);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    // This unit belongs to the picture sent at 20, though the call for 30 returns it, so its share
    // must be the one told for 20 and not the latest one.
    EXPECT_EQ((*units)[0].quantiser, 18);
    EXPECT_EQ((*units)[0].told_bits, 12000000u / 60);
    auto late = take_late_output(*encoder);
    ASSERT_TRUE(late);
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ((*late)[0].quantiser, -1);
    // The requested 30000000 is held to six times the running rate: 6 * 3000000 = 18000000, which
    // gives 300000 bits for this picture.
    EXPECT_EQ((*late)[0].told_bits, 18000000u / 60);
    set_encoder_bitrate(*encoder, 6000000, sink);
    fake->queued = {need_input()};
    fake->after_submit = {{coded(40, 20)}};
    units = encode(40);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    // The earlier one-picture rates have lapsed, so this picture is told the new running rate:
    // 6000000 / 60 = 100000 bits.
    EXPECT_EQ((*units)[0].told_bits, 6000000u / 60);
}

TEST_F(EncoderTest, ALateUnitCanBeCollectedWithoutAnotherPicture) {
    EXPECT_TRUE(take_late_output(*encoder)->empty());  // nothing owed
    fake->queued.push_back(need_input());
    fake->after_submit.push_back({need_input()});
    auto first = encode(1, true);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(encoder->owed.size(), 1u);
    EXPECT_TRUE(take_late_output(*encoder)->empty());  // still being encoded

    // The unit arrives between two encode calls, as it does when the screen stops changing and no
    // further picture is sent to bring it out.
    fake->queued.push_back(output({1}, true));
    auto late = take_late_output(*encoder);
    ASSERT_TRUE(late);
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ((*late)[0].data, (Bytes{1}));
    EXPECT_TRUE((*late)[0].keyframe);
    EXPECT_EQ(encoder->owed.size(), 0u);

    fake->closed = true;
    EXPECT_TRUE(take_late_output(*encoder)->empty());  // nothing owed: the codec is not asked
}

TEST_F(EncoderTest, UnitsArrivingWhileWaitingForInputAreReturnedInOrder) {
    // Both units stand before the input request, so the encoder meets them while it still waits to
    // submit. It has to keep them and go on waiting, not drop them or give up on the picture.
    fake->queued = {output({7}, false), output({8}, false), need_input()};
    fake->after_submit.push_back({need_input()});
    auto units = encode(1);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].data, (Bytes{7}));
    EXPECT_EQ((*units)[1].data, (Bytes{8}));
    EXPECT_EQ(fake->submitted.size(), 1u);
}

TEST_F(EncoderTest, KeyframesWithoutParameterSetsGetTheCachedOnes) {
    // The low five bits of the byte after a start code give the NAL type: 0x67 is a sequence
    // parameter set (7), 0x68 a picture parameter set (8), 0x65 an IDR slice (5) and 0x41 an
    // ordinary slice (1).
    const Bytes sets = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
    const Bytes idr = {0, 0, 0, 1, 0x65, 9};
    // Uses three-byte start codes where the other samples use four, so the search for a parameter
    // set has to recognise both forms.
    const Bytes with_sps = {0, 0, 1, 0x67, 5, 0, 0, 1, 0x68, 6, 0, 0, 1, 0x65, 9};
    const Bytes slice = {0, 0, 0, 1, 0x41, 3};
    fake->header = sets;
    std::vector<EncoderOutput> out;
    // The units are passed in directly, with no picture submitted, so this also covers reading
    // output while nothing is owed.
    ASSERT_TRUE(read_encoder_output(*encoder, output(idr, true), out));
    ASSERT_TRUE(read_encoder_output(*encoder, output(with_sps, true), out));
    ASSERT_TRUE(read_encoder_output(*encoder, output(slice, false), out));
    fake->header = {0, 0, 0, 1, 0x67, 0xff};  // the cache is kept once filled
    ASSERT_TRUE(read_encoder_output(*encoder, output(idr, true), out));
    // A bare keyframe comes out as the cached sets followed by its own bytes. A keyframe with its
    // own sets, and a slice that is not a keyframe, pass through unchanged.
    Bytes expected = sets;
    expected.insert(expected.end(), idr.begin(), idr.end());
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].data, expected);
    EXPECT_EQ(out[1].data, with_sps);
    EXPECT_EQ(out[2].data, slice);
    EXPECT_EQ(out[3].data, expected);
}

TEST_F(EncoderTest, FailuresHaveTheirTexts) {
    // No input request within 500 ms.
    auto stalled = encode(1);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().full(), "кодер перестал принимать кадры");

    // The codec thread ends while an access unit is awaited.
    fake->queued.push_back(need_input());
    // The queued request is still delivered, so the picture is submitted and the end is met while
    // waiting for its unit. That is why the text differs from the one for a codec that takes no
    // pictures.
    fake->closed = true;
    auto stopped = encode(2);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().full(), "кодер остановился");

    // A closed codec with no credit left does not accept pictures either.
    auto closed = encode(3);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().full(), "кодер перестал принимать кадры");

    std::vector<EncoderOutput> out;
    // The code is printed as an unsigned 32-bit number: -22 becomes 4294967296 - 22 = 0xFFFFFFEA.
    // The codec's own words appear in full() but not in message().
    os::EncoderEvent error{Kind::Error, {}, -22, "Invalid argument"};
    auto failed = read_encoder_output(*encoder, std::move(error), out);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "ошибка кодера: 0xFFFFFFEA");
    EXPECT_EQ(failed.error().full(), "ошибка кодера: 0xFFFFFFEA: Invalid argument");
}

TEST_F(EncoderTest, BitrateChangesGoToTheCodecOrAreLogged) {
    set_encoder_bitrate(*encoder, 3000000, sink);
    EXPECT_EQ(fake->bitrates, (std::vector<uint32_t>{3000000}));
    // A codec that refuses a change while running is not a failure of the encoder: the refusal
    // goes to the log at debug level and the caller gets no error.
    fake->bitrate_error = Error("h264_vaapi не меняет битрейт без перезапуска");
    set_encoder_bitrate(*encoder, 4000000, sink);
    EXPECT_EQ(log.back(),
              "debug: кодер не меняет битрейт на ходу: h264_vaapi не меняет битрейт без "
              "перезапуска");
}

// Pictures of a still screen with a small change each (a caret, a clock) are converted only
// where their focus lies: what the codec is handed is still, every pixel of it, the whole
// conversion of the screen, through runs of focused pictures, pictures coded evenly between
// them, and a new encoder size.
TEST(H264EncoderFocus, AFocusedPictureReachesTheCodecAsAWholeConversionGivesIt) {
    // The first size equals the screen, the second is three quarters of it. Scaling matters
    // because a changed area's edges may then fall between output pixels: column 41 lands at
    // 30.75.
    for (const auto& [width, height] : {std::pair{320u, 192u}, std::pair{240u, 144u}}) {
        SCOPED_TRACE(testing::Message() << "encoded at " << width << "x" << height);
        auto made = std::make_unique<FakeCodec>(width, height);
        FakeCodec* fake = made.get();
        fake->keep_pictures = true;
        // Every submit needs an entry, or the next picture would wait for an input request that
        // never comes. Eight entries cover the seven steps below.
        for (int i = 0; i < 8; ++i) {
            fake->after_submit.push_back({need_input(), output({1}, false)});
        }
        fake->queued.push_back(need_input());
        auto encoder = configure_h264_encoder(
            {[] { return std::vector<std::string>{"fake"}; },
             [&made](const std::string&, const os::EncoderSettings&)
                 -> Result<std::unique_ptr<os::VideoEncoder>> { return std::move(made); }},
            "fake", 320, 192, width, height, 30, 1000000);
        ASSERT_TRUE(encoder) << encoder.error().full();
        // A separate converter provides the reference. It converts the entire screen at each step
        // and so depends on nothing kept from earlier pictures.
        auto whole = os::VideoConverter::create(os::VideoConverter::Direction::BgraToNv12, 320, 192,
                                                width, height);
        ASSERT_TRUE(whole);

        os::BgraImage screen;
        screen.resize(320, 192);
        // Each colour channel varies in its own way across the screen, so pixels converted from
        // the wrong place, or left over from an older picture, are unlikely to match by chance.
        for (uint32_t y = 0; y < screen.height; ++y) {
            for (uint32_t x = 0; x < screen.width; ++x) {
                uint8_t* p = screen.pixel(x, y);
                p[0] = static_cast<uint8_t>(x * 5 + y);
                p[1] = static_cast<uint8_t>(x ^ (y * 3));
                p[2] = static_cast<uint8_t>(y * 7);
                p[3] = 0;
            }
        }
        // Overwrites all four bytes of each pixel in the area. The end pointer is one past the
        // area's last pixel in that row, so left + width may equal the screen width.
        auto change = [&](os::PictureArea area, uint8_t value) {
            for (uint32_t y = area.top; y < area.top + area.height; ++y) {
                std::fill(screen.pixel(area.left, y), screen.pixel(area.left + area.width, y),
                          value);
            }
        };
        // Each step: what changed on the screen, and whether it is coded alone.
        struct Step {
            os::PictureArea changed;
            bool focused;
        };
        // The order matters because the slots rotate. The second picture is focused but goes into
        // a slot that has held no picture yet, and later ones reuse slots that missed the changes
        // in between, so converting the focus alone would leave stale pixels. The last caret
        // starts at the odd column 41 and so straddles two chroma columns.
        const Step steps[] = {
            {{0, 0, 320, 192}, false},   // the first picture
            {{40, 40, 2, 18}, true},     // a caret on
            {{40, 40, 2, 18}, true},     // and off
            {{250, 150, 60, 19}, true},  // a clock at the bottom
            {{0, 0, 320, 96}, false},    // half the screen
            {{40, 100, 2, 18}, true},   {{41, 0, 2, 18}, true},
        };
        uint8_t value = 10;
        for (const Step& step : steps) {
            // Adding 37 each time gives neighbouring steps different values, so every change is
            // visible: 47, 84, 121 and so on, with the last wrapping from 269 to 13.
            change(step.changed, value += 37);
            if (step.focused) {
                // Has to come before encode_frame, because the focus belongs to the next picture.
                // Steps without it are coded evenly over the whole picture.
                ASSERT_TRUE(set_picture_focus(*encoder, step.changed));
            }
            ASSERT_TRUE(encode_frame(*encoder, screen, 1, 1, false));
            os::Nv12Image expected;
            expected.resize(width, height);
            ASSERT_TRUE(whole->convert(screen, expected.planes()));
            const os::Nv12Image& handed = fake->pictures.back();
            for (uint32_t y = 0; y < height; ++y) {
                // Rows are compared one at a time over `width` bytes, because the strides of the
                // two images may differ and any padding holds nothing of the picture.
                ASSERT_EQ(std::memcmp(handed.y() + y * handed.y_stride,
                                      expected.y() + y * expected.y_stride, width),
                          0)
                    << "luma row " << y << " after the change at " << step.changed.left << ","
                    << step.changed.top;
            }
            // NV12 keeps one U and V pair for every 2x2 block of pixels: half as many rows as
            // luma, each still `width` bytes long because the pairs are interleaved.
            for (uint32_t y = 0; y < height / 2; ++y) {
                ASSERT_EQ(std::memcmp(handed.uv() + y * handed.uv_stride,
                                      expected.uv() + y * expected.uv_stride, width),
                          0)
                    << "chroma row " << y;
            }
        }
        // Five of the seven steps are focused. The count shows that each focus reached the codec
        // and that the two evenly coded pictures sent none.
        EXPECT_EQ(fake->foci.size(), 5u);
    }
}

TEST(FindH264Encoder, TriesCandidatesInOrderAndReportsTheLastFailure) {
    std::vector<std::string> log;
    CaptureLog sink = [&](LogLevel level, std::string_view, const std::string& text) {
        log.push_back((level == LogLevel::Warn ? "warn: " : "") + text);
    };
    std::vector<std::string> opened;
    // Builds a source that offers `names` in order and opens only the one equal to `works`. The
    // codec it returns has the size asked for in the settings, here the encoded size and not that
    // of the screen.
    auto source_with = [&](std::vector<std::string> names, std::string works) {
        return CodecSource{[names] { return names; },
                           [&opened, works](const std::string& name, const os::EncoderSettings& s)
                               -> Result<std::unique_ptr<os::VideoEncoder>> {
                               opened.push_back(name);
                               if (name != works) {
                                   return failf("{} отказал", name);
                               }
                               return std::unique_ptr<os::VideoEncoder>(
                                   std::make_unique<FakeCodec>(s.width, s.height));
                           }};
    };

    // A refused candidate costs one warning and the search goes on. The line for the chosen codec
    // gives the encoded size and the rate in megabits: 5500000 becomes 5.5.
    auto found = find_h264_encoder(source_with({"hw", "sw"}, "sw"), "экран", 1920, 1080, 1280, 720,
                                   60, 5500000, sink);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "sw");
    EXPECT_EQ(log, (std::vector<std::string>{"warn: кодер «hw» не запустился: hw отказал",
                                             "кодер: sw, 1280x720@60, 5.5 Мбит/с"}));

    log.clear();
    // With both candidates refusing, the error returned is that of the last one tried; the first
    // one's reason is found only in the log, which holds one warning for each.
    auto none =
        find_h264_encoder(source_with({"a", "b"}, ""), "экран", 64, 64, 64, 64, 30, 1, sink);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "b отказал");
    EXPECT_EQ(log.size(), 2u);

    // With no candidates there is no codec error to pass on, so the text is the encoder's own and
    // names the second argument.
    auto empty =
        find_h264_encoder(source_with({}, ""), "The X.Org Foundation", 64, 64, 64, 64, 30, 1, sink);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full(), "на «The X.Org Foundation» нет аппаратного кодера H.264");
}

TEST(H264EncoderWithLibav, ScaledScreenPicturesBecomeDecodableUnits) {
    std::vector<std::string> log;
    CaptureLog sink = [&](LogLevel, std::string_view, const std::string& text) {
        log.push_back(text);
    };
    // Needs a machine on which at least one of the offered codecs opens; otherwise the test fails
    // at the assertion below rather than being skipped.
    auto encoder =
        find_h264_encoder(libav_codecs(), "экран", 640, 360, 320, 180, 30, 1000000, sink);
    ASSERT_TRUE(encoder) << encoder.error().full();
    EXPECT_FALSE(encoder->name.empty());
    EXPECT_EQ(log.back(), "кодер: " + encoder->name + ", 320x180@30, 1.0 Мбит/с");

    os::BgraImage screen;
    screen.resize(640, 360);
    auto decoder = os::create_h264_decoder();
    ASSERT_TRUE(decoder);
    // The encoder works on its own thread: on a loaded machine a unit may come
    // back with a later call, so the check is on the whole run, with a few
    // further pictures to let late units out.
    size_t decoded = 0;
    size_t keyframes = 0;
    bool first_unit = true;
    // Sends at least 6 pictures and goes on to at most 16 while fewer than 5 have been decoded.
    // Every further call is another chance for a late unit to come out.
    for (int i = 0; i < 16 && (i < 6 || decoded < 5); ++i) {
        for (uint32_t y = 0; y < screen.height; ++y) {
            // The grey level rises by 40 a picture, from 0 to 200, and then stays there: the min
            // keeps the value within a byte for the extra pictures.
            std::fill(screen.row(y), screen.row(y) + screen.width * 4,
                      uint8_t(40 * std::min(i, 5)));
        }
        // The stamps are 33333 microseconds apart, matching 30 frames per second. Keyframes are
        // requested for pictures 0 and 4 only, both within the six that are sent in any case.
        auto units = encode_frame(*encoder, screen, uint64_t(i) * 33333, uint64_t(i) * 33333,
                                  i == 0 || i == 4);
        ASSERT_TRUE(units) << units.error().full();
        for (const auto& unit : *units) {
            // The stream has to open with a keyframe, since a decoder has nothing to build on
            // before one.
            if (first_unit) {
                EXPECT_TRUE(unit.keyframe);
                first_unit = false;
            }
            if (unit.keyframe) {
                ++keyframes;
                // Every keyframe must carry its parameter sets, whether the codec wrote them or
                // the encoder added them, so that decoding can start there.
                EXPECT_TRUE(os::has_sequence_parameter_set(unit.data));
            }
            std::vector<os::DecodedFrame> frames;
            // One decoder is fed the units in the order they come out, since the ones between
            // keyframes depend on those before. It may return no frame for a unit, so frames are
            // counted separately.
            ASSERT_TRUE(decoder->feed(unit.data, uint64_t(i), frames));
            for (const auto& frame : frames) {
                EXPECT_EQ(frame.image.width, 320u);
                EXPECT_EQ(frame.image.height, 180u);
                ++decoded;
            }
        }
    }
    // Exactly the two requested keyframes: one more would mean that the codec inserts its own, one
    // fewer that a request was lost.
    EXPECT_EQ(keyframes, 2u);
    // Five rather than six, because the last picture's unit may still be inside the encoder when
    // the loop ends.
    EXPECT_GE(decoded, 5u);
}

}  // namespace
}  // namespace quorvane::encoder
