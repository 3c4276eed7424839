#include "os/ffmpeg/encoder_h264.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "common/system_error.h"
#include "os/ffmpeg/video_sws.h"
#include "os/video_h264_nal.h"
#include "os/x_connection_lock.h"

#include "os/ffmpeg/libav_handles.h"
#include "os/ffmpeg/libav_library.h"

namespace quorvane::os {
namespace {

using libav::FreeCodec;
using libav::FreeFrame;
using libav::FreePacket;
struct FreeBuffer {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct FreeDict {
    void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};
using libav::CodecPtr;
using libav::FramePtr;
using libav::PacketPtr;
using BufferPtr = std::unique_ptr<AVBufferRef, FreeBuffer>;

Error av_error(int code) {
    return Error(av_error_text(code));
}

// `frames` pictures' share of the bitrate, in bits.
int frames_of_bits(uint32_t bitrate, uint32_t fps, double frames) {
    double bits = static_cast<double>(bitrate) * frames / std::max<uint32_t>(fps, 1);
    return static_cast<int>(std::clamp(bits, 1.0, 2147483647.0));
}

bool codec_changes_bitrate_live(const std::string& name) {
    // Both re-read the context's rate settings before every picture.
    return name == "libx264" || name == "h264_nvenc";
}

bool path_exists(const char* path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// Render nodes and their PCI vendor ids.
std::vector<std::pair<std::string, std::string>> render_nodes() {
    std::vector<std::pair<std::string, std::string>> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) {
            continue;
        }
        std::string vendor;
        std::ifstream("/sys/class/drm/" + name + "/device/vendor") >> vendor;
        nodes.emplace_back(entry.path().string(), vendor);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

class AvEncoder : public VideoEncoder {
  public:
    AvEncoder(std::string name, const EncoderSettings& settings)
        : name_(std::move(name)), settings_(settings) {}

    ~AvEncoder() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        command_ready_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Status open(const AVCodec* codec) {
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) {
            return fail("нет памяти для кодера");
        }
        AVCodecContext* c = codec_.get();
        c->width = static_cast<int>(settings_.width);
        c->height = static_cast<int>(settings_.height);
        c->time_base = {1, 1000000};  // picture times are microseconds
        c->framerate = {static_cast<int>(settings_.fps), 1};
        c->pix_fmt = AV_PIX_FMT_NV12;
        c->gop_size = static_cast<int>(std::min<uint64_t>(uint64_t{settings_.fps} * 600, 1 << 30));
        c->max_b_frames = 0;
        bitrate_ = settings_.bitrate;
        tell_rate();
        c->colorspace = AVCOL_SPC_BT709;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;

        AVDictionary* raw = nullptr;
        for (const auto& [key, value] : h264_codec_options(name_)) {
            av_dict_set(&raw, key.c_str(), value.c_str(), 0);
        }
        if (name_ == "h264_vaapi") {
            QV_TRY(open_vaapi_frames());
        }
        std::unique_ptr<AVDictionary, FreeDict> options(raw);
        AVDictionary* pass = options.release();
        int result = avcodec_open2(c, codec, &pass);
        options.reset(pass);
        if (result < 0) {
            return fail(av_error(result).context("avcodec_open2"));
        }

        for (auto& slot : slots_) {
            slot.reset(av_frame_alloc());
            if (!slot) {
                return fail("нет памяти для кадров кодера");
            }
            slot->format = AV_PIX_FMT_NV12;
            slot->width = c->width;
            slot->height = c->height;
            if (int r = av_frame_get_buffer(slot.get(), 64); r < 0) {
                return fail(av_error(r));
            }
        }
        packet_.reset(av_packet_alloc());
        if (hw_frames_) {
            upload_.reset(av_frame_alloc());
        }
        if (!packet_ || (hw_frames_ && !upload_)) {
            return fail("нет памяти для кодера");
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return fail(os_error_text(e.code()));
        }
        return {};
    }

    const std::string& name() const override { return name_; }

    Result<Nv12Planes> input_slot(size_t index) override {
        if (index >= kEncoderInputSlots) {
            return failf("нет входного кадра {}", index);
        }
        AVFrame* frame = slots_[index].get();
        // The codec may still hold the picture: then the slot gets a fresh buffer.
        if (int r = av_frame_make_writable(frame); r < 0) {
            return fail(av_error(r));
        }
        return Nv12Planes{settings_.width, settings_.height,
                          frame->data[0],  static_cast<size_t>(frame->linesize[0]),
                          frame->data[1],  static_cast<size_t>(frame->linesize[1])};
    }

    Status submit(size_t index, uint64_t time_us, bool keyframe) override {
        if (index >= kEncoderInputSlots) {
            return failf("нет входного кадра {}", index);
        }
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return fail("кодер остановился", ErrorKind::Closed);
            }
            commands_.push_back({index, time_us, keyframe,
                                 std::exchange(next_picture_bitrate_, std::nullopt),
                                 std::exchange(next_picture_focus_, std::nullopt)});
        }
        command_ready_.notify_one();
        return {};
    }

    Result<std::optional<EncoderEvent>> next_event(
        std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(mutex_);
        event_ready_.wait_until(lock, deadline, [&] { return !events_.empty() || finished_; });
        if (!events_.empty()) {
            EncoderEvent event = std::move(events_.front());
            events_.pop_front();
            return std::optional<EncoderEvent>(std::move(event));
        }
        if (finished_) {
            return fail("поток кодера завершился", ErrorKind::Closed);
        }
        return std::optional<EncoderEvent>();
    }

    Status set_bitrate(uint32_t bitrate) override {
        if (!codec_changes_bitrate_live(name_)) {
            return failf("{} не меняет битрейт без перезапуска", name_);
        }
        if (bitrate == 0) {
            return fail("битрейт 0");
        }
        std::lock_guard lock(mutex_);
        pending_bitrate_ = bitrate;
        return {};
    }

    Status set_next_picture_bitrate(uint32_t bitrate) override {
        if (!codec_changes_bitrate_live(name_)) {
            return failf("{} не меняет битрейт без перезапуска", name_);
        }
        if (bitrate == 0) {
            return fail("битрейт 0");
        }
        std::lock_guard lock(mutex_);
        next_picture_bitrate_ = bitrate;
        return {};
    }

    Status set_next_picture_focus(const PictureArea& area) override {
        // libx264 codes regions of interest as quantiser offsets of its adaptive quantisation.
        if (name_ != "libx264") {
            return failf("{} не кодирует часть кадра отдельно", name_);
        }
        std::lock_guard lock(mutex_);
        next_picture_focus_ = area;
        return {};
    }

    std::vector<uint8_t> sequence_header() override {
        std::lock_guard lock(mutex_);
        return sequence_header_;
    }

  private:
    struct Command {
        size_t slot;
        uint64_t time_us;
        bool keyframe;
        std::optional<uint32_t> bitrate;  // this picture's alone
        std::optional<PictureArea> focus;
    };

    // The picture is coded as it is told by `focus`, or evenly: the side data stays with the
    // slot's frame until replaced.
    static Status tell_focus(AVFrame& frame, const std::optional<PictureArea>& focus) {
        av_frame_remove_side_data(&frame, AV_FRAME_DATA_REGIONS_OF_INTEREST);
        if (!focus) {
            return {};
        }
        AVFrameSideData* data = av_frame_new_side_data(&frame, AV_FRAME_DATA_REGIONS_OF_INTEREST,
                                                       2 * sizeof(AVRegionOfInterest));
        if (data == nullptr) {
            return fail("нет памяти для области кадра");
        }
        auto* regions = reinterpret_cast<AVRegionOfInterest*>(data->data);
        // Where regions overlap the first one holds: the focus, then the whole picture.
        regions[0].self_size = sizeof(AVRegionOfInterest);
        regions[0].top = static_cast<int>(focus->top);
        regions[0].bottom = std::min(static_cast<int>(focus->top + focus->height), frame.height);
        regions[0].left = static_cast<int>(focus->left);
        regions[0].right = std::min(static_cast<int>(focus->left + focus->width), frame.width);
        regions[0].qoffset = AVRational{0, 1};
        regions[1].self_size = sizeof(AVRegionOfInterest);
        regions[1].top = 0;
        regions[1].bottom = frame.height;
        regions[1].left = 0;
        regions[1].right = frame.width;
        // An offset is told as a share of the codec's whole quantiser range (0-51).
        regions[1].qoffset = AVRational{kUnfocusedQuantiserOffset, 51};
        return {};
    }

    Status open_vaapi_frames() {
        AVBufferRef* device = nullptr;
        // Without a usable render node libva falls back to opening the X display.
        auto x_lock = lock_x_connections();
        int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        x_lock.unlock();
        if (r < 0) {
            return fail(av_error(r).context("VAAPI"));
        }
        BufferPtr device_ref(device);
        BufferPtr frames(av_hwframe_ctx_alloc(device));
        if (!frames) {
            return fail("нет памяти для кадров VAAPI");
        }
        auto* context = reinterpret_cast<AVHWFramesContext*>(frames->data);
        context->format = AV_PIX_FMT_VAAPI;
        context->sw_format = AV_PIX_FMT_NV12;
        context->width = static_cast<int>(settings_.width);
        context->height = static_cast<int>(settings_.height);
        context->initial_pool_size = 4;
        if ((r = av_hwframe_ctx_init(frames.get())) < 0) {
            return fail(av_error(r).context("VAAPI"));
        }
        codec_->pix_fmt = AV_PIX_FMT_VAAPI;
        codec_->hw_frames_ctx = av_buffer_ref(frames.get());
        hw_frames_ = std::move(frames);
        return {};
    }

    void post(EncoderEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        event_ready_.notify_all();
    }

    void post_error(int code) {
        EncoderEvent event;
        event.kind = EncoderEvent::Kind::Error;
        event.status = code;
        event.detail = av_error_text(code);
        post(std::move(event));
    }

    // The codec's rate control: constant bitrate with the 1.5-frame buffer at that rate.
    // libx264 re-reads these before every picture, so a changed bitrate holds from the next.
    // Without lookahead and with this buffer full, it plans a picture at half the buffer
    // (three quarters of a picture's share) and sends no filler: a busy video picture gets
    // about three quarters of the rate, and a desktop that changed is sharpened at about
    // half of it. Told a buffer under 1.1 pictures it plans every picture at the full rate:
    // the earlier set-up (a 1.05-frame buffer and, picture by picture, the rate the real
    // buffer allows) spent a quarter to a third more bits on video for a tenth of a dB, and
    // sharpened a desktop a quarter to half a second sooner after a change.
    // A picture with a rate of its own is told that rate, up to six times the running one,
    // and its buffer is two pictures at that rate when that is more than the running rate's
    // 1.5 pictures: libx264 holds a picture near the plan it makes from the picture's
    // difference to the one before, within a buffer of at least one picture at the rate it
    // is told. An unchanged picture encoded again (a still screen's refresh) looks free to
    // it: within the running rate's buffer its units stayed at a tenth of their share at
    // 1 Mbit/s, and the picture settled at 29 dB; the caller tells such a picture what the
    // rate left unused. With a buffer of one such picture, its plan filled the buffer and
    // the rows coded last were held to what was left: at 0.5 Mbit/s the lower part of a
    // refreshed page stayed 3-5 dB behind the upper for good. Its units still come out near
    // the one picture's share (at most 6.3 shares of the running rate where six were told).
    void tell_rate(std::optional<uint32_t> picture_bitrate = std::nullopt) {
        const uint64_t most = uint64_t{bitrate_} * kMostPictureRateFactor;
        const auto rate =
            static_cast<uint32_t>(std::min<uint64_t>(picture_bitrate.value_or(bitrate_), most));
        const uint32_t own_buffer_pictures = picture_bitrate ? 2 : 1;
        codec_->bit_rate = rate;
        codec_->rc_max_rate = rate;
        codec_->rc_buffer_size =
            std::max(h264_buffer_bits(bitrate_, settings_.fps),
                     static_cast<int>(uint64_t{rate} * own_buffer_pictures / settings_.fps));
    }

    // Encodes one picture; false after an error (the thread then ends).
    bool encode(const Command& command) {
        AVFrame* frame = slots_[command.slot].get();
        // Picture times must rise strictly for the rate control.
        int64_t pts = static_cast<int64_t>(command.time_us);
        if (last_pts_ && pts <= *last_pts_) {
            pts = *last_pts_ + 1;
        }
        last_pts_ = pts;
        in_codec_.push_back({pts, command.time_us});
        AVFrame* input = frame;
        if (hw_frames_) {
            av_frame_unref(upload_.get());
            int r = av_hwframe_get_buffer(hw_frames_.get(), upload_.get(), 0);
            if (r >= 0) {
                r = av_hwframe_transfer_data(upload_.get(), frame, 0);
            }
            if (r < 0) {
                post_error(r);
                return false;
            }
            input = upload_.get();
        }
        input->pts = pts;
        if (Status told = tell_focus(*input, command.focus); !told) {
            post_error(AVERROR(ENOMEM));
            return false;
        }
        tell_rate(command.bitrate);
        input->pict_type = command.keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        int r = avcodec_send_frame(codec_.get(), input);
        if (hw_frames_) {
            av_frame_unref(upload_.get());
        }
        if (r < 0) {
            post_error(r);
            return false;
        }
        // The picture is taken: the caller may prepare the next one while this
        // one is being encoded.
        post({EncoderEvent::Kind::NeedInput, {}, 0, {}});
        for (;;) {
            r = avcodec_receive_packet(codec_.get(), packet_.get());
            if (r == AVERROR(EAGAIN)) {
                return true;
            }
            if (r < 0) {
                post_error(r);
                return false;
            }
            EncoderEvent event;
            event.kind = EncoderEvent::Kind::HaveOutput;
            event.unit.data.assign(packet_->data, packet_->data + packet_->size);
            event.unit.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            event.unit.time_us = time_of(packet_->pts);
            event.unit.quantiser = quantiser_of(*packet_);
            av_packet_unref(packet_.get());
            if (event.unit.keyframe) {
                auto sets = parameter_sets(event.unit.data);
                if (!sets.empty()) {
                    std::lock_guard lock(mutex_);
                    sequence_header_ = std::move(sets);
                }
            }
            post(std::move(event));
        }
    }

    // The picture's quantiser, which libx264 and NVENC put beside the unit as a Lagrange
    // multiplier of the quantiser; -1 from a codec that does not.
    static int quantiser_of(const AVPacket& packet) {
        size_t size = 0;
        const uint8_t* stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &size);
        if (stats == nullptr || size < 4) {
            return -1;
        }
        const uint32_t lambda = uint32_t{stats[0]} | uint32_t{stats[1]} << 8 |
                                uint32_t{stats[2]} << 16 | uint32_t{stats[3]} << 24;
        return static_cast<int>(std::min<uint32_t>((lambda + FF_QP2LAMBDA / 2) / FF_QP2LAMBDA, 99));
    }

    // The submitted time of the picture a unit with `pts` encodes. A picture the codec
    // skipped leaves no unit: its entry goes with the next unit found after it. A codec that
    // gives no time back has its units matched in order, one picture in, one unit out.
    uint64_t time_of(int64_t pts) {
        auto found = std::find_if(in_codec_.begin(), in_codec_.end(),
                                  [&](const InCodec& picture) { return picture.pts == pts; });
        if (found == in_codec_.end()) {
            found = in_codec_.begin();
        }
        if (found == in_codec_.end()) {
            return 0;
        }
        const uint64_t time_us = found->time_us;
        in_codec_.erase(in_codec_.begin(), found + 1);
        return time_us;
    }

    void run() {
        set_thread_name("encoder-events");
        post({EncoderEvent::Kind::NeedInput, {}, 0, {}});
        for (;;) {
            Command command;
            std::optional<uint32_t> bitrate;
            {
                std::unique_lock lock(mutex_);
                command_ready_.wait(lock, [&] { return stopping_ || !commands_.empty(); });
                if (stopping_) {
                    break;
                }
                command = commands_.front();
                commands_.pop_front();
                bitrate = std::exchange(pending_bitrate_, std::nullopt);
            }
            if (bitrate) {
                bitrate_ = *bitrate;
            }
            if (!encode(command)) {
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        event_ready_.notify_all();
    }

    std::string name_;
    EncoderSettings settings_;
    CodecPtr codec_;
    BufferPtr hw_frames_;
    FramePtr slots_[kEncoderInputSlots];
    FramePtr upload_;
    PacketPtr packet_;
    struct InCodec {
        int64_t pts;
        uint64_t time_us;
    };
    std::optional<int64_t> last_pts_;  // codec thread only
    std::deque<InCodec> in_codec_;     // codec thread only: pictures whose unit is owed
    uint32_t bitrate_ = 0;             // codec thread only, after open

    std::mutex mutex_;
    std::condition_variable command_ready_;
    std::condition_variable event_ready_;
    std::deque<Command> commands_;
    std::deque<EncoderEvent> events_;
    std::optional<uint32_t> pending_bitrate_;
    std::optional<uint32_t> next_picture_bitrate_;
    std::optional<PictureArea> next_picture_focus_;
    std::vector<uint8_t> sequence_header_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> h264_codec_options(const std::string& name) {
    if (name == "libx264") {
        // The middle of quality and speed: the second-fastest preset, which codes with CABAC,
        // the 8x8 transform, sub-pixel motion and the deblocking filter (High profile). Two
        // slice threads: on one, a 1080p picture took most of a sixtieth of a second and the
        // self-test dropped below 60 frames a second with 3-5 ms more delay; more slices cost
        // more compression than they save time. Adaptive quantisation at half its strength:
        // at full strength it moved bits from text and detail to flat areas, and both a
        // desktop and a video picture came out worse per bit; without it flat areas band.
        // SPS and PPS in front of every IDR picture. Nothing finer than the quantiser at which
        // text is sharp: the rate control spends a rate that a still screen leaves unused on
        // ever finer quantisers, down to 0, and then every blink of a caret was coded with a
        // refinement of the whole picture, 15-25 KB, and never came out small.
        return {{"preset", "superfast"},
                {"tune", "zerolatency"},
                {"profile", "high"},
                {"forced-idr", "1"},
                {"threads", "2"},
                {"x264-params",
                 fmt::format("repeat-headers=1:rc-lookahead=0:sync-lookahead=0:aq-strength=0.5:"
                             "qpmin={}",
                             kSharpQuantiser)}};
    }
    if (name == "h264_nvenc") {
        return {{"preset", "p1"},     {"tune", "ull"}, {"rc", "cbr"},      {"profile", "high"},
                {"zerolatency", "1"}, {"delay", "0"},  {"forced-idr", "1"}};
    }
    if (name == "h264_qsv") {
        return {{"preset", "veryfast"},
                {"async_depth", "1"},
                {"look_ahead", "0"},
                {"profile", "high"},
                {"forced_idr", "1"}};
    }
    if (name == "h264_vaapi") {
        return {{"rc_mode", "CBR"}, {"async_depth", "1"}, {"profile", "high"}};
    }
    return {};
}

int h264_buffer_bits(uint32_t bitrate, uint32_t fps) {
    return frames_of_bits(bitrate, fps, 1.5);
}

std::vector<std::string> h264_encoder_candidates() {
    std::vector<std::string> names;
    if (auto loaded = load_libav(); !loaded) {
        log_warn("quorvane::video", "{}", loaded.error().full());
        return names;
    }
    auto nodes = render_nodes();
    if (path_exists("/dev/nvidiactl")) {
        names.push_back("h264_nvenc");
    }
    if (!nodes.empty()) {
        names.push_back("h264_vaapi");
    }
    if (std::any_of(nodes.begin(), nodes.end(),
                    [](const auto& node) { return node.second == "0x8086"; })) {
        names.push_back("h264_qsv");
    }
    names.push_back("libx264");
    std::erase_if(names, [](const std::string& name) {
        return avcodec_find_encoder_by_name(name.c_str()) == nullptr;
    });
    return names;
}

Result<std::unique_ptr<VideoEncoder>> open_h264_encoder(const std::string& name,
                                                        const EncoderSettings& settings) {
    if (settings.width == 0 || settings.height == 0 || settings.width % 2 != 0 ||
        settings.height % 2 != 0 || settings.width > 16384 || settings.height > 16384) {
        return failf("недопустимый размер кадра для кодера: {}x{}", settings.width,
                     settings.height);
    }
    if (settings.fps == 0 || settings.bitrate == 0) {
        return failf("недопустимые параметры кодера: {} кадр/с, {} бит/с", settings.fps,
                     settings.bitrate);
    }
    QV_TRY(load_libav());
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        return failf("в libavcodec нет кодера {}", name);
    }
    quiet_libav_logs();
    auto encoder = std::make_unique<AvEncoder>(name, settings);
    QV_TRY(encoder->open(codec));
    return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

}  // namespace quorvane::os
