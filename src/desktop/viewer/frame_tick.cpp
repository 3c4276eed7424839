// The frame tick: what the session handed over is applied, decoded, shown, acknowledged and
// saved as the thumbnail.
#include <algorithm>
#include <utility>

#include "common/latency_trace.h"
#include "common/log.h"
#include "desktop/viewer/viewer_window.h"
#include "os/ffmpeg/video_converter.h"
#include "os/picture_change.h"

namespace quorvane::viewer {
namespace {

using quorvane::proto::ViewerMessage;

// Clamped at 0 because a negative count cast to an unsigned type would become a huge value and
// spoil the sums built from it.
uint64_t elapsed_micros(MonotonicInstant from, MonotonicInstant to) {
    return static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(to - from).count()));
}

// The converter scales and swaps the pixel format in one step; the result is then copied row by
// row into a tightly packed buffer. A 1920×1080 picture gives 480×270, so 480 * 270 * 4 = 518400
// bytes. A failing step leaves through QV_TRY with its error.
Result<ThumbnailFrame> thumbnail_of(const os::Nv12Image& picture) {
    os::WindowSize size = thumbnail_size(picture.width, picture.height);
    os::VideoConverter converter =
        QV_TRY(os::VideoConverter::create(os::VideoConverter::Direction::Nv12ToBgra, picture.width,
                                          picture.height, size.width, size.height));
    os::BgraImage bgra;
    QV_TRY(converter.convert(picture, bgra));
    ThumbnailFrame frame{{}, size.width, size.height};
    frame.rgba.resize(size_t{size.width} * size.height * 4);
    uint8_t* out = frame.rgba.data();
    for (uint32_t y = 0; y < size.height; ++y) {
        const uint8_t* row = bgra.row(y);
        for (uint32_t x = 0; x < size.width; ++x, out += 4) {
            // BGRA becomes RGBA by swapping bytes 0 and 2; alpha is set opaque whatever the
            // converter left there.
            out[0] = row[x * 4 + 2];
            out[1] = row[x * 4 + 1];
            out[2] = row[x * 4];
            out[3] = 255;
        }
    }
    return frame;
}

}  // namespace

// The new decoder is made before the old one is given up, so on failure `decoder_` is unchanged
// and `close` carries the reason for the caller to return.
bool ViewerWindow::replace_decoder(CloseState& close) {
    Result<os::H264Decoder> decoder = platform_.create_decoder();
    if (!decoder) {
        close = CloseState{true, fmt::format("Перезапуск декодера: {}", decoder.error().full())};
        return false;
    }
    decoder_ = std::move(*decoder);
    return true;
}

void ViewerWindow::apply_state(const ViewerState& state, bool characters, CloseState& close) {
    if (std::holds_alternative<ViewerState::NothingNew>(state.value)) {
        return;
    }
    // A new host session starts with nothing pressed: forget without sending.
    pressed_keys_.clear();
    // Also reads the Caps Lock state afresh from the window, as the character translation keeps
    // its own copy of it.
    reset_key_translator();
    held_buttons_ = 0;
    // `send_mouse_move` drops a repeated position; without a last one, the first move of the new
    // session goes out even if the pointer has not moved.
    last_pointer_.reset();
    stat_bytes_ = stat_delay_sum_ = stat_delay_max_ = stat_encode_sum_ = stat_decode_sum_ = 0;
    stat_frames_ = 0;
    last_title_update_ = now();
    if (const auto* session = std::get_if<ViewerState::Session>(&state.value)) {
        status_shown_ = false;
        base_title_ = session->title;
        host_width_ = session->screen_width;
        host_height_ = session->screen_height;
        characters_ = characters;
        menu_.shown_monitor = 0;
        decoder_monitor_ = 0;
        awaiting_keyframe_ = false;
        // On failure the title and the keyboard grab are left alone, because `on_frame_tick`
        // returns the failure at once.
        if (!replace_decoder(close)) {
            return;
        }
        // The request spacing must not carry over: a request made just before the reconnect would
        // hold back the first one of this session.
        last_keyframe_request_.reset();
    } else if (const auto* status = std::get_if<ViewerState::Status>(&state.value)) {
        status_shown_ = true;
        base_title_ = fmt::format("Quorvane — {}", status->text);
    }
    window_->set_title(base_title_);
    update_keyboard_grab();
    if (fullscreen_) {
        fullscreen_->bar_status = status_shown_;
        fullscreen_->bar_text = status_shown_ ? "Переподключение…" : "";
        window_->set_bar(bar_view());
    }
}

// The order matters: state first, then monitors, frames, one drawing, the acknowledgements and the
// thumbnail. A decoder that cannot be created ends the tick early, with nothing drawn or
// acknowledged. A close that came with the record is returned only after its frames were handled.
CloseState ViewerWindow::on_frame_tick() {
    DrainedRecord drained = shared_->drain();
    CloseState close = drained.close;
    // Comes before the frames because a new session replaces the decoder they are fed to.
    if (drained.state) {
        CloseState failed;
        apply_state(*drained.state, drained.characters, failed);
        if (failed.closed) {
            return failed;  // the frames taken are dropped
        }
    }
    if (drained.monitors) {
        menu_.monitors = std::move(*drained.monitors);
        rebuild_menus();
    }
    // Frames after a gap may build on a lost one, so decoding resumes only at the next key frame.
    if (drained.frames_dropped) {
        awaiting_keyframe_ = true;
        request_keyframe();
    }

    // Starts with the dropped frames, so that they are acknowledged as well as the ones taken
    // below, including those skipped while a key frame is awaited.
    std::vector<uint64_t> acks = std::move(drained.dropped_seqs);
    bool picture_out = false;
    uint64_t capture_us = 0;
    uint32_t encode_us = 0;
    std::vector<os::DecodedFrame> outputs;
    for (ReceivedFrame& frame : drained.frames) {
        const quorvane::proto::FrameHeader& header = frame.header;
        stat_bytes_ += frame.data.size();
        acks.push_back(header.seq);
        // Another monitor is another picture sequence: it can start only at a key frame and gets a
        // fresh decoder, without reference pictures of the previous one.
        if (header.monitor != decoder_monitor_) {
            if (!header.keyframe) {
                request_keyframe();
                continue;
            }
            CloseState failed;
            if (!replace_decoder(failed)) {
                return failed;
            }
            decoder_monitor_ = header.monitor;
        }
        if (awaiting_keyframe_) {
            if (!header.keyframe) {
                request_keyframe();
                continue;
            }
            awaiting_keyframe_ = false;
        }
        MonotonicInstant started = now();
        latency::mark(header.capture_us, latency::Stage::DecodeStart);
        outputs.clear();
        Status decoded = decoder_.feed(frame.data, header.capture_us, outputs);
        if (decoded) {
            decoded = decoder_.decode_output(outputs);
        }
        // Only the newest picture is kept. Of three outputs the last becomes `picture_` and the
        // other two go back to the decoder. This runs even when decoding failed, so pictures that
        // came out before the error are still shown.
        if (!outputs.empty()) {
            os::Nv12Image& latest = outputs.back().image;
            // Where a small unit changed the picture is looked up, so that only that is drawn;
            // a larger unit codes a change that is drawn whole, and looking would only cost.
            if (picture_ && frame.data.size() <= kSmallUnitBytes) {
                // United with the earlier change because several frames may be decoded before one
                // drawing: if two small units touch different corners, both corners must be
                // redrawn. The comparison needs the old picture, so it comes before the recycling
                // below.
                picture_change_ = os::unite(picture_change_, os::changed_area(*picture_, latest));
            } else {
                picture_change_ = os::PictureArea::whole(latest);
            }
            if (picture_) {
                decoder_.recycle(std::move(*picture_));
            }
            picture_ = std::move(latest);
            outputs.pop_back();
            for (os::DecodedFrame& older : outputs) {
                decoder_.recycle(std::move(older.image));
            }
            picture_width_ = header.width;
            picture_height_ = header.height;
            picture_monitor_ = header.monitor;
            capture_us = header.capture_us;
            encode_us = header.encode_us;
            picture_out = true;
            latency::mark(capture_us, latency::Stage::Decoded);
        }
        // The stream goes on after an error; a key frame gives the decoder a new starting point.
        if (!decoded) {
            log_warn(kWindowLogTarget, "декодер: {}", decoded.error().full());
            request_keyframe();
        }
        // Counts only frames that reached the decoder, as the skipped ones left the loop earlier.
        stat_decode_sum_ += elapsed_micros(started, now());
    }

    // However many frames were decoded, the window is drawn once. The exchange hands over the
    // gathered change and leaves an empty one for the next tick.
    if (picture_out) {
        window_->set_picture(*picture_, std::exchange(picture_change_, {}));
        if (Status shown = present_frame(); !shown) {
            log_warn(kWindowLogTarget, "вывод кадра: {}", shown.error().full());
        } else {
            // The menu follows the monitor really drawn, not the one asked for. The last pointer
            // is forgotten because the same coordinates now mean a place on another monitor.
            if (picture_monitor_ != menu_.shown_monitor) {
                menu_.shown_monitor = picture_monitor_;
                last_pointer_.reset();
                rebuild_menus();
            }
            stat_frames_ += 1;
            latency::mark(capture_us, latency::Stage::Drawn);
            // The offset brings the local clock to the clock of `capture_us`: offset 500, local
            // time 10000 and capture at 9000 give 1500 µs. A negative result counts as 0.
            int64_t delay = params_.clock_offset->load() +
                            static_cast<int64_t>(clock_->now_micros()) -
                            static_cast<int64_t>(capture_us);
            uint64_t positive = static_cast<uint64_t>(std::max<int64_t>(delay, 0));
            stat_delay_sum_ += positive;
            stat_delay_max_ = std::max(stat_delay_max_, positive);
            stat_encode_sum_ += encode_us;
        }
    }
    // Sent after the drawing, and also when the drawing failed.
    for (uint64_t seq : acks) {
        send(ViewerMessage::FrameAck{seq});
    }
    if (picture_out) {
        capture_thumbnail(false);
    }
    return close;
}

// Callers may ask for every skipped frame, as requests within the spacing are dropped, not queued.
// The next frame that still cannot be decoded asks again.
void ViewerWindow::request_keyframe() {
    MonotonicInstant at = now();
    if (last_keyframe_request_ && at - *last_keyframe_request_ < kKeyframeRequestSpacing) {
        return;
    }
    last_keyframe_request_ = at;
    send(ViewerMessage::RequestKeyframe{});
}

// Having no picture or a client area of zero size counts as success, so a minimised window logs no
// warning for each frame.
Status ViewerWindow::present_frame() {
    os::WindowSize client = window_->client_size();
    if (!picture_ || client.width == 0 || client.height == 0) {
        return {};
    }
    return window_->present(picture_rect(menu_.scale, client, picture_->width, picture_->height));
}

void ViewerWindow::resize() {
    os::WindowSize client = window_->client_size();
    if (client.width == 0 || client.height == 0) {
        return;  // minimised: nothing to draw into
    }
    (void)present_frame();
}

// With `force` the spacing is ignored and the result is passed on even when empty, whether for
// want of a picture or after a failed conversion. Otherwise only a finished thumbnail is offered.
void ViewerWindow::capture_thumbnail(bool force) {
    if (!thumbnails_.has_path()) {
        return;
    }
    MonotonicInstant at = now();
    if (!force) {
        // Two times are checked because `last_sent` is set here only on success: without the time
        // of the attempt, a failing conversion would be repeated for each picture drawn.
        bool recent_send = thumbnails_.last_sent && at - *thumbnails_.last_sent < kThumbnailSpacing;
        bool recent_attempt =
            last_thumbnail_attempt_ && at - *last_thumbnail_attempt_ < kThumbnailSpacing;
        if (recent_send || recent_attempt) {
            return;
        }
    }
    last_thumbnail_attempt_ = at;
    std::optional<ThumbnailFrame> frame;
    if (picture_) {
        Result<ThumbnailFrame> made = thumbnail_of(*picture_);
        if (made) {
            frame = std::move(*made);
        } else {
            log_warn(kWindowLogTarget, "миниатюра кадра: {}", made.error().full());
        }
    }
    if (force) {
        thumbnails_.send_thumbnail(std::move(frame));
        return;
    }
    if (frame) {
        thumbnails_.offer(std::move(*frame));
        thumbnails_.last_sent = at;
    }
}

}  // namespace quorvane::viewer
