// Sound devices in memory for tests: the test lists endpoints, feeds what a capture stream
// records, reads what a render stream played, drains the render buffer and makes devices
// fail or disappear. Thread-safe: the audio thread under test and the test share it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "os/sound_device.h"

namespace quorvane::os {

class FakeSound : public std::enable_shared_from_this<FakeSound> {
  public:
    static std::shared_ptr<FakeSound> create();

    // A factory whose connections all see this fake.
    SoundDevicesFactory factory();

    // Endpoints, in enumeration order; the first of each flow is the default.
    void add_endpoint(SoundEndpoint endpoint);
    void clear_endpoints();
    // Failures of the next calls (until cleared with std::nullopt).
    void fail_connect(std::optional<Error> error);
    void fail_enumerate(std::optional<Error> error);
    void fail_open(std::optional<Error> error);
    // Streams already open fail from now on (the device was unplugged).
    void remove_devices();

    // Samples that open capture streams return on their next read.
    void feed_capture(std::span<const float> samples);
    // Waits (up to `limit`) until a capture stream took everything fed.
    bool wait_capture_taken(std::chrono::milliseconds limit) const;

    // Render buffer: its size, and whether the device plays everything at once (the buffer
    // is then always empty) or only what drain_render() lets through.
    void set_render_buffer(uint32_t frames);
    void set_render_instant_drain(bool instant);
    void drain_render(uint32_t frames);
    // Every sample written to render streams so far.
    std::vector<float> rendered() const;
    size_t rendered_frames() const;
    // Waits (up to `limit`) until at least `frames` frames were rendered.
    bool wait_rendered(size_t frames, std::chrono::milliseconds limit) const;

    // Streams open now and ever opened.
    int open_captures() const;
    int open_renders() const;
    int captures_opened() const;
    int renders_opened() const;
    // Waits (up to `limit`) until no stream is open.
    bool wait_all_closed(std::chrono::milliseconds limit) const;

  private:
    FakeSound() = default;
    friend class FakeDevices;
    friend class FakeCapture;
    friend class FakeRender;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SoundEndpoint> endpoints_;
    std::optional<Error> connect_error_;
    std::optional<Error> enumerate_error_;
    std::optional<Error> open_error_;
    uint64_t removals_ = 0;
    std::vector<float> capture_samples_;
    uint32_t render_buffer_ = 1440;
    bool render_instant_ = true;
    uint32_t render_queued_ = 0;
    std::vector<float> rendered_;
    int open_captures_ = 0;
    int open_renders_ = 0;
    int captures_opened_ = 0;
    int renders_opened_ = 0;
};

}  // namespace quorvane::os
