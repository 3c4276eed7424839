/*
 * Encodes and decodes single Opus frames of float samples through libopus. Each class owns one
 * codec handle: `create` makes it, a move hands it over and leaves null behind, and the destructor
 * frees it. The codec keeps state from one frame to the next, so the frames of a stream must go
 * through the same object in order. Failures, the library's and those of the size checks here, are
 * reported through `opus_error`.
 */
#include "os/opus/opus_codec.h"

#include <opus/opus.h>

#include <utility>

namespace quorvane::os {

Error opus_error(const char* call, int code) {
    return Error(fmt::format("ошибка Opus в {}: код {} ({})", call, code, opus_strerror(code)));
}

Result<OpusAudioEncoder> OpusAudioEncoder::create(int32_t bitrate) {
    int code = OPUS_OK;
    ::OpusEncoder* encoder =
        opus_encoder_create(kOpusSampleRate, kOpusChannels, OPUS_APPLICATION_AUDIO, &code);
    if (encoder == nullptr || code != OPUS_OK) {
        if (encoder != nullptr) {
            opus_encoder_destroy(encoder);
        }
        return fail(opus_error("opus_encoder_create", code));
    }
    // Owned before the bitrate is set, so that a refused bitrate frees the encoder on return.
    OpusAudioEncoder result(encoder);
    code = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    if (code != OPUS_OK) {
        return fail(opus_error("opus_encoder_ctl", code));
    }
    return result;
}

// A moved-from encoder holds null; it can be destroyed or assigned to, but not used to encode.
OpusAudioEncoder::OpusAudioEncoder(OpusAudioEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)) {}

OpusAudioEncoder& OpusAudioEncoder::operator=(OpusAudioEncoder&& other) noexcept {
    if (this != &other) {
        if (encoder_ != nullptr) {
            opus_encoder_destroy(encoder_);
        }
        encoder_ = std::exchange(other.encoder_, nullptr);
    }
    return *this;
}

OpusAudioEncoder::~OpusAudioEncoder() {
    if (encoder_ != nullptr) {
        opus_encoder_destroy(encoder_);
    }
}

Result<std::vector<uint8_t>> OpusAudioEncoder::encode(std::span<const float> frame) {
    // The span counts the floats of all channels together, while the library is told the samples
    // per channel.
    if (frame.size() != kOpusFrameFloats) {
        return fail(opus_error("opus_encode_float", OPUS_BAD_ARG));
    }
    // Allocated at the largest size, which also caps what the library may write, then cut to the
    // bytes written.
    std::vector<uint8_t> packet(kOpusMaxPacketBytes);
    const opus_int32 written =
        opus_encode_float(encoder_, frame.data(), kOpusFrameSamples, packet.data(),
                          static_cast<opus_int32>(packet.size()));
    if (written < 0) {
        return fail(opus_error("opus_encode_float", written));
    }
    packet.resize(static_cast<size_t>(written));
    return packet;
}

Result<OpusAudioDecoder> OpusAudioDecoder::create() {
    int code = OPUS_OK;
    ::OpusDecoder* decoder = opus_decoder_create(kOpusSampleRate, kOpusChannels, &code);
    if (decoder == nullptr || code != OPUS_OK) {
        if (decoder != nullptr) {
            opus_decoder_destroy(decoder);
        }
        return fail(opus_error("opus_decoder_create", code));
    }
    return OpusAudioDecoder(decoder);
}

OpusAudioDecoder::OpusAudioDecoder(OpusAudioDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)) {}

// The old decoder is destroyed before the new one is taken over; the check against self-assignment
// keeps it from freeing its own handle.
OpusAudioDecoder& OpusAudioDecoder::operator=(OpusAudioDecoder&& other) noexcept {
    if (this != &other) {
        if (decoder_ != nullptr) {
            opus_decoder_destroy(decoder_);
        }
        decoder_ = std::exchange(other.decoder_, nullptr);
    }
    return *this;
}

OpusAudioDecoder::~OpusAudioDecoder() {
    if (decoder_ != nullptr) {
        opus_decoder_destroy(decoder_);
    }
}

Result<size_t> OpusAudioDecoder::decode(std::span<const uint8_t> packet, std::span<float> out) {
    // An empty packet is refused because Opus would take it for a lost one and make up sound in
    // its place. `out` may be larger than a frame, but not smaller.
    if (packet.empty() || packet.size() > kOpusMaxPacketBytes || out.size() < kOpusFrameFloats) {
        return fail(opus_error("opus_decode_float", OPUS_BAD_ARG));
    }
    // A packet longer than 20 ms does not fit the frame buffer and fails with a buffer error.
    const int samples =
        opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                          out.data(), kOpusFrameSamples, 0);
    if (samples < 0) {
        return fail(opus_error("opus_decode_float", samples));
    }
    // Samples per channel, not floats: `out` holds this many times kOpusChannels values, and a
    // short packet gives less than a full frame.
    return static_cast<size_t>(samples);
}

}  // namespace quorvane::os
