/*
 * Makes small H.264 streams and inspects their headers. The encoding half answers the encoder's
 * events, feeding the same converted picture whenever input is wanted and collecting units until
 * enough have come. The reading half splits a stream's parameter sets at their start codes and
 * decodes just enough bits to tell the profile and the entropy coder.
 */
#include "support/ffmpeg/h264_stream.h"

#include <chrono>

#include "os/ffmpeg/video_converter.h"
#include "os/video_h264_nal.h"

namespace quorvane::test {

Result<std::vector<os::EncodedUnit>> encode_two_colour_stream(uint32_t width, uint32_t height,
                                                              size_t count, Bgr left, Bgr right) {
    using namespace std::chrono_literals;
    auto encoder = QV_TRY(os::open_h264_encoder("libx264", {width, height, 30, 2000000}));
    auto converter = QV_TRY(os::VideoConverter::create(os::VideoConverter::Direction::BgraToNv12,
                                                       width, height, width, height));
    os::BgraImage image;
    image.resize(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // For an odd width the right half is wider: at width 5, columns 0 and 1 are left, 2 to
            // 4 right.
            const Bgr& colour = x < width / 2 ? left : right;
            uint8_t* pixel = image.pixel(x, y);
            pixel[0] = colour.blue;
            pixel[1] = colour.green;
            pixel[2] = colour.red;
            pixel[3] = 0;
        }
    }
    std::vector<os::EncodedUnit> units;
    size_t submitted = 0;
    // One deadline covers the whole stream; it is not renewed for each event.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (units.size() < count) {
        auto event = QV_TRY(encoder->next_event(deadline));
        if (!event) {
            return fail("кодер не ответил за 30 с");
        }
        switch (event->kind) {
            case os::EncoderEvent::Kind::NeedInput: {
                // The encoder may ask for more after the last picture went in. The request is left
                // unanswered and the loop goes on for the units still due.
                if (submitted == count) {
                    break;
                }
                size_t slot = submitted % os::kEncoderInputSlots;
                os::Nv12Planes planes = QV_TRY(encoder->input_slot(slot));
                QV_TRY(converter.convert(image, planes));
                // Times rise by 33333 per picture, so the third gets 1066666. The last argument is
                // true for the first picture alone, which makes it the keyframe.
                QV_TRY(encoder->submit(slot, 1000000 + submitted * 33333, submitted == 0));
                ++submitted;
                break;
            }
            case os::EncoderEvent::Kind::HaveOutput:
                units.push_back(std::move(event->unit));
                break;
            case os::EncoderEvent::Kind::Error:
                return failf("кодер: {}", event->detail);
        }
    }
    return units;
}

namespace {

// Reads the bits of one NAL unit's payload, emulation prevention bytes removed.
class BitReader {
  public:
    explicit BitReader(std::span<const uint8_t> nal) {
        for (size_t i = 0; i < nal.size(); ++i) {
            // Looks at the raw input, not the bytes kept so far: 00 00 03 01 is stored as 00 00
            // 01.
            if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) {
                continue;
            }
            bytes_.push_back(nal[i]);
        }
    }
    std::optional<uint32_t> bit() {
        if (position_ >= bytes_.size() * 8) {
            return std::nullopt;
        }
        // Bits are taken from the highest down: position 9 is the second-highest bit of byte 1.
        // Past the end the position stays and nothing is returned.
        const uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }
    // Exp-Golomb ue(v).
    std::optional<uint32_t> ue() {
        int zeros = 0;
        for (;;) {
            auto b = bit();
            // Limiting the zeros to 31 keeps the 32-bit shift below defined, and a truncated
            // payload ends here too.
            if (!b || zeros > 31) {
                return std::nullopt;
            }
            if (*b == 1) {
                break;
            }
            ++zeros;
        }
        uint32_t value = 0;
        for (int i = 0; i < zeros; ++i) {
            auto b = bit();
            if (!b) {
                return std::nullopt;
            }
            value = (value << 1) | *b;
        }
        // For the bits 00101 there are two zeros, then a 1, then 01, so the result is 4 - 1 + 1 =
        // 4.
        return (uint32_t{1} << zeros) - 1 + value;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

}  // namespace

H264Profile read_h264_profile(std::span<const uint8_t> stream) {
    H264Profile profile;
    const std::vector<uint8_t> sets = os::parameter_sets(stream);
    // Each set follows a four-byte start code; a set ends where the next start code begins.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= sets.size(); ++i) {
        if (sets[i] == 0 && sets[i + 1] == 0 && sets[i + 2] == 0 && sets[i + 3] == 1) {
            starts.push_back(i + 4);
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // The next start marks a payload, so its four-byte start code is taken off: with starts 4
        // and 14 the first set is bytes 4 to 9.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] - 4 : sets.size();
        std::span<const uint8_t> nal(sets.data() + starts[k], end - starts[k]);
        if (nal.empty()) {
            continue;
        }
        const uint8_t type = nal[0] & 0x1f;
        // Only the first usable set counts; a one-byte set is passed over and a later one may
        // still fill the field.
        if (type == os::kNalSequenceParameterSet && !profile.profile_idc && nal.size() > 1) {
            profile.profile_idc = nal[1];
        } else if (type == os::kNalPictureParameterSet && !profile.cabac) {
            // Past the NAL header byte, a picture parameter set opens with two ue(v) ids and then
            // the entropy coding flag, so both ids must be read to reach it.
            BitReader bits(nal.subspan(1));
            const auto pps_id = bits.ue();
            const auto sps_id = bits.ue();
            const auto entropy_coding_mode = bits.bit();
            if (pps_id && sps_id && entropy_coding_mode) {
                profile.cabac = *entropy_coding_mode == 1;
            }
        }
    }
    return profile;
}

}  // namespace quorvane::test
