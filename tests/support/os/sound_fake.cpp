/*
 * Implements the sound device interfaces over one shared FakeSound, which holds the endpoints, the
 * scripted errors, the sample queues and the stream counts. The factory makes FakeDevices, which
 * open FakeCapture and FakeRender streams; these move samples in and out of the shared state. One
 * mutex guards that state, and the wait functions sleep on its condition variable, which is
 * signalled when a stream opens, closes, reads or writes. Each connection and stream owns a share
 * of the fake, so the state outlives them.
 */
#include "support/os/sound_fake.h"

#include <algorithm>

namespace quorvane::os {

namespace {

Error device_gone() {
    return Error("звуковое устройство отключено", ErrorKind::Io);
}

}  // namespace

// Keeps the value removals_ had when the stream was opened and fails once the fake's counter
// differs. Opened at 0, it breaks when remove_devices() makes the counter 1, while a stream opened
// after that records 1 and works. FakeRender does the same.
class FakeCapture final : public SoundCapture {
  public:
    FakeCapture(std::shared_ptr<FakeSound> fake, uint64_t removals)
        : fake_(std::move(fake)), removals_(removals) {}
    ~FakeCapture() override;
    Result<size_t> read_available(std::vector<float>& pending) override;

  private:
    std::shared_ptr<FakeSound> fake_;
    uint64_t removals_;
};

class FakeRender final : public SoundRender {
  public:
    FakeRender(std::shared_ptr<FakeSound> fake, uint64_t removals)
        : fake_(std::move(fake)), removals_(removals) {}
    ~FakeRender() override;
    Result<uint32_t> buffer_frames() override;
    Result<uint32_t> padding_frames() override;
    Status write(std::span<const float> samples) override;

  private:
    std::shared_ptr<FakeSound> fake_;
    uint64_t removals_;
};

class FakeDevices final : public SoundDevices {
  public:
    explicit FakeDevices(std::shared_ptr<FakeSound> fake) : fake_(std::move(fake)) {}
    Result<SoundEndpoint> default_endpoint(SoundFlow flow) override;
    Result<std::vector<SoundEndpoint>> active_endpoints(SoundFlow flow) override;
    Result<std::unique_ptr<SoundCapture>> open_capture(const SoundEndpoint& endpoint,
                                                       std::chrono::microseconds buffer) override;
    Result<std::unique_ptr<SoundRender>> open_render(const SoundEndpoint& endpoint,
                                                     std::chrono::microseconds buffer) override;

  private:
    std::shared_ptr<FakeSound> fake_;
};

std::shared_ptr<FakeSound> FakeSound::create() {
    // The constructor is private, out of reach for std::make_shared, and factory() needs an object
    // that a shared_ptr already owns.
    return std::shared_ptr<FakeSound>(new FakeSound());
}

SoundDevicesFactory FakeSound::factory() {
    // The factory holds only a weak reference, so code that stores it does not keep the fake
    // alive. Once the test drops the fake and no connection or stream is left, connecting fails as
    // if there were no sound server.
    std::weak_ptr<FakeSound> weak = weak_from_this();
    return [weak]() -> Result<std::unique_ptr<SoundDevices>> {
        auto fake = weak.lock();
        if (!fake) {
            return fail("нет связи со звуковым сервером");
        }
        std::lock_guard lock(fake->mutex_);
        if (fake->connect_error_) {
            return fail(*fake->connect_error_);
        }
        return std::unique_ptr<SoundDevices>(std::make_unique<FakeDevices>(fake));
    };
}

void FakeSound::add_endpoint(SoundEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    endpoints_.push_back(std::move(endpoint));
}
void FakeSound::clear_endpoints() {
    std::lock_guard lock(mutex_);
    endpoints_.clear();
}
void FakeSound::fail_connect(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    connect_error_ = std::move(error);
}
void FakeSound::fail_enumerate(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    enumerate_error_ = std::move(error);
}
void FakeSound::fail_open(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}
void FakeSound::remove_devices() {
    std::lock_guard lock(mutex_);
    // Endpoints stay listed and can be opened again; only streams opened before this moment are
    // cut off.
    ++removals_;
}
void FakeSound::feed_capture(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    capture_samples_.insert(capture_samples_.end(), samples.begin(), samples.end());
}
bool FakeSound::wait_capture_taken(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Compares with a whole frame rather than with zero, because read_available() leaves an
    // incomplete frame in the queue and a wait for an empty one would then run to the limit.
    // Returns false when the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return capture_samples_.size() < kSoundChannels; });
}
void FakeSound::set_render_buffer(uint32_t frames) {
    std::lock_guard lock(mutex_);
    render_buffer_ = frames;
}
void FakeSound::set_render_instant_drain(bool instant) {
    std::lock_guard lock(mutex_);
    render_instant_ = instant;
}
void FakeSound::drain_render(uint32_t frames) {
    std::lock_guard lock(mutex_);
    // Draining more than is queued stops at zero instead of wrapping the unsigned count: 100
    // queued and 480 drained leaves 0.
    render_queued_ -= std::min(render_queued_, frames);
}
std::vector<float> FakeSound::rendered() const {
    std::lock_guard lock(mutex_);
    return rendered_;
}
size_t FakeSound::rendered_frames() const {
    std::lock_guard lock(mutex_);
    return rendered_.size() / kSoundChannels;
}
bool FakeSound::wait_rendered(size_t frames, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The count runs over all render streams since the fake was created, as rendered_ is never
    // cleared; a test that reopens a stream has to wait for the sum.
    return changed_.wait_for(lock, limit,
                             [&] { return rendered_.size() / kSoundChannels >= frames; });
}
int FakeSound::open_captures() const {
    std::lock_guard lock(mutex_);
    return open_captures_;
}
int FakeSound::open_renders() const {
    std::lock_guard lock(mutex_);
    return open_renders_;
}
int FakeSound::captures_opened() const {
    std::lock_guard lock(mutex_);
    return captures_opened_;
}
int FakeSound::renders_opened() const {
    std::lock_guard lock(mutex_);
    return renders_opened_;
}
bool FakeSound::wait_all_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return open_captures_ == 0 && open_renders_ == 0; });
}

Result<SoundEndpoint> FakeDevices::default_endpoint(SoundFlow flow) {
    std::lock_guard lock(fake_->mutex_);
    // The error set by fail_enumerate() is not consulted here; this lookup fails only when no
    // endpoint has the wanted flow.
    for (const auto& endpoint : fake_->endpoints_) {
        if (endpoint.flow == flow) {
            return endpoint;
        }
    }
    return fail(flow == SoundFlow::Render ? "нет устройства воспроизведения по умолчанию"
                                          : "нет устройства записи по умолчанию",
                ErrorKind::NotFound);
}

Result<std::vector<SoundEndpoint>> FakeDevices::active_endpoints(SoundFlow flow) {
    std::lock_guard lock(fake_->mutex_);
    if (fake_->enumerate_error_) {
        return fail(*fake_->enumerate_error_);
    }
    std::vector<SoundEndpoint> result;
    for (const auto& endpoint : fake_->endpoints_) {
        if (endpoint.flow == flow) {
            result.push_back(endpoint);
        }
    }
    return result;
}

Result<std::unique_ptr<SoundCapture>> FakeDevices::open_capture(const SoundEndpoint&,
                                                                std::chrono::microseconds) {
    // The endpoint and the buffer length are ignored, so either flow can be captured, whereas
    // open_render() insists on a render endpoint.
    std::lock_guard lock(fake_->mutex_);
    if (fake_->open_error_) {
        return fail(*fake_->open_error_);
    }
    ++fake_->open_captures_;
    ++fake_->captures_opened_;
    fake_->changed_.notify_all();
    // The stream is built while the mutex is held, which works because its constructor does not
    // lock; the mutex is not recursive.
    return std::unique_ptr<SoundCapture>(std::make_unique<FakeCapture>(fake_, fake_->removals_));
}

Result<std::unique_ptr<SoundRender>> FakeDevices::open_render(const SoundEndpoint& endpoint,
                                                              std::chrono::microseconds) {
    std::lock_guard lock(fake_->mutex_);
    if (fake_->open_error_) {
        return fail(*fake_->open_error_);
    }
    if (endpoint.flow != SoundFlow::Render) {
        return failf("«{}» не устройство воспроизведения", endpoint.friendly_name);
    }
    ++fake_->open_renders_;
    ++fake_->renders_opened_;
    // The queue belongs to the fake and not to the stream, so frames left by an earlier stream are
    // dropped to give the new one an empty buffer.
    fake_->render_queued_ = 0;
    fake_->changed_.notify_all();
    return std::unique_ptr<SoundRender>(std::make_unique<FakeRender>(fake_, fake_->removals_));
}

FakeCapture::~FakeCapture() {
    // The guard ends with the destructor's body, before fake_ is released, so the mutex is still
    // there to unlock even if this stream held the last reference.
    std::lock_guard lock(fake_->mutex_);
    --fake_->open_captures_;
    fake_->changed_.notify_all();
}

Result<size_t> FakeCapture::read_available(std::vector<float>& pending) {
    std::lock_guard lock(fake_->mutex_);
    if (fake_->removals_ != removals_) {
        return fail(device_gone());
    }
    auto& samples = fake_->capture_samples_;
    // Takes whole frames only. If a frame had 2 samples, 7 queued samples would give 6, returned
    // as 3 frames, and the last would wait for its partner. An empty queue yields 0, not an error.
    const size_t floats = samples.size() - samples.size() % kSoundChannels;
    pending.insert(pending.end(), samples.begin(), samples.begin() + static_cast<long>(floats));
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(floats));
    fake_->changed_.notify_all();
    return floats / kSoundChannels;
}

FakeRender::~FakeRender() {
    std::lock_guard lock(fake_->mutex_);
    --fake_->open_renders_;
    fake_->changed_.notify_all();
}

Result<uint32_t> FakeRender::buffer_frames() {
    std::lock_guard lock(fake_->mutex_);
    if (fake_->removals_ != removals_) {
        return fail(device_gone());
    }
    return fake_->render_buffer_;
}

Result<uint32_t> FakeRender::padding_frames() {
    std::lock_guard lock(fake_->mutex_);
    if (fake_->removals_ != removals_) {
        return fail(device_gone());
    }
    return fake_->render_instant_ ? 0U : fake_->render_queued_;
}

Status FakeRender::write(std::span<const float> samples) {
    std::lock_guard lock(fake_->mutex_);
    if (fake_->removals_ != removals_) {
        return fail(device_gone());
    }
    const auto frames = static_cast<uint32_t>(samples.size() / kSoundChannels);
    // A write must fit in the free space as a whole; nothing is taken from one that does not. With
    // a buffer of 1440 frames and 960 queued, 480 frames are accepted and 481 are refused, with
    // 480 reported as free.
    if (fake_->render_queued_ + frames > fake_->render_buffer_) {
        return failf("запись за пределы звукового буфера: {} кадров при {} свободных", frames,
                     fake_->render_buffer_ - fake_->render_queued_);
    }
    // With instant drain nothing is queued, so the next write finds as much room as this one.
    if (!fake_->render_instant_) {
        fake_->render_queued_ += frames;
    }
    fake_->rendered_.insert(fake_->rendered_.end(), samples.begin(), samples.end());
    fake_->changed_.notify_all();
    return {};
}

}  // namespace quorvane::os
