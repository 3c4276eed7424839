/*
 * Plays and records sound through a PulseAudio server. open_pulse_sound() connects one PulseCore,
 * which holds the loop thread and the context, and gives it to PulseDevices; that class answers
 * device queries and opens PulseCapture and PulseRender, each built on a PulseStream. Requests are
 * asynchronous: a caller sleeps in PulseCore::wait() until a callback on the loop's thread
 * signals, then looks at the state again. The core is shared by pointer, so the connection lasts
 * until the device list and the last stream are gone.
 */
#include "os/pulse/sound_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "os/pulse/pulse_error_text.h"
#include "os/pulse/pulse_library.h"
#include "os/x_connection_lock.h"

namespace quorvane::os {
namespace {

// The client's threaded main loop and its context. Every call into libpulse happens with
// the loop's lock held; callbacks run on the loop's thread and wake the waiting caller.
class PulseCore {
  public:
    PulseCore() = default;
    PulseCore(const PulseCore&) = delete;
    PulseCore& operator=(const PulseCore&) = delete;
    // The order matters. Stopping joins the loop's thread, so it is done without the lock and no
    // callback runs on that thread afterwards; the context goes next, while the loop it was built
    // on still exists; the loop is freed last. The null checks cover a connect() that failed
    // halfway.
    ~PulseCore() {
        if (loop_ != nullptr) {
            pa_threaded_mainloop_stop(loop_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) {
            pa_threaded_mainloop_free(loop_);
        }
    }

    // Blocks until the context is ready or has failed. Call it once per object: it stores new
    // pointers without releasing earlier ones. After a failure, whatever was already made is left
    // to the destructor.
    Status connect() {
        QV_TRY_CTX(load_libpulse(), "нет связи со звуковым сервером");
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            return fail("нет связи со звуковым сервером: не удалось создать цикл PulseAudio");
        }
        {
            // The new context reads the server's address from the X display's root window.
            auto x_lock = lock_x_connections();
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvane");
        }
        if (context_ == nullptr) {
            return fail("нет связи со звуковым сервером: не удалось создать контекст PulseAudio");
        }
        // Set before connecting so that no state change goes unsignalled. The loop itself is the
        // user data because wake() needs nothing else.
        pa_context_set_state_callback(context_, &PulseCore::wake, loop_);
        // Never start a server of our own: no server is an error the user should see.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail(connect_error());
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return fail("нет связи со звуковым сервером: не удалось запустить цикл PulseAudio");
        }
        // The loop's thread runs callbacks with this lock held, so a state change cannot slip in
        // between reading the state and going to sleep in wait().
        Lock lock(*this);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                return {};
            }
            // The steps on the way to ready, such as connecting and authorizing, count as good and
            // keep the loop waiting; a failed or terminated context ends it.
            if (!PA_CONTEXT_IS_GOOD(state)) {
                return fail(connect_error());
            }
            wait();
        }
    }

    // Holds the loop's lock for a scope, which keeps the loop's thread from running callbacks
    // meanwhile. Needs a core whose connect() succeeded in making the loop, and must not be used
    // inside a callback.
    class Lock {
      public:
        explicit Lock(PulseCore& core) : loop_(core.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    // Call with the lock held and never from a callback: it gives the lock up while sleeping and
    // takes it back before returning. Streams and queries share one signal, so a wake-up may be
    // meant for somebody else and the caller must test its own condition again.
    void wait() { pa_threaded_mainloop_wait(loop_); }

    // The text of the context's last error.
    std::string last_error() const { return pulse_error_text(pa_context_errno(context_)); }
    bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    // Waits for an operation whose callback signals the loop. Holds the lock.
    Status finish(pa_operation* operation, const char* what) {
        // libpulse returns no operation when the request could not even be sent; the reason is
        // then in the context's error code.
        if (operation == nullptr) {
            return failf("{}: {}", what, last_error());
        }
        // A lost server also wakes this loop, because the context's state callback signals the
        // same main loop.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            if (!context_good()) {
                // Once cancelled, the operation no longer calls its callback, which matters
                // because the callback's user data is a local variable of the waiting method.
                pa_operation_cancel(operation);
                break;
            }
            wait();
        }
        // Read before the unref below, which may free the operation. A cancelled operation is not
        // done either and is reported as a lost server.
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        if (!done) {
            return fail(server_lost());
        }
        return {};
    }

    Error server_lost() const {
        return Error(fmt::format("связь со звуковым сервером потеряна: {}", last_error()));
    }

    // Called by libpulse on state changes. The 0 means the signalling thread does not wait for the
    // woken one to accept, so the loop goes on at once.
    static void wake(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

  private:
    Error connect_error() const {
        return Error(fmt::format("нет связи со звуковым сервером: {}", last_error()));
    }

    pa_threaded_mainloop* loop_ = nullptr;
    // Null until connect() makes it. The error texts read their code from it, so they are built
    // only once it exists.
    pa_context* context_ = nullptr;
};

// Callback state of a query: filled on the loop's thread, read under the lock.
struct ServerDefaults {
    // Carried along because a callback receives a single user pointer and must know which loop to
    // signal.
    pa_threaded_mainloop* loop = nullptr;
    std::string sink;
    std::string source;
};

struct EndpointList {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<SoundEndpoint> endpoints;
    // Set when the server ends the list with an error. The operation itself can still count as
    // done, so finish() succeeding is not enough and callers test this as well.
    bool failed = false;
    // Whether sources that record a sink's output stay in the result; only on_source_info looks at
    // it.
    bool keep_monitors = true;
};

// The strings are copied because the info belongs to libpulse and is valid only during the
// callback. With no info or no default device the names stay empty, and the signal is sent
// regardless so that the waiter wakes.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* defaults = static_cast<ServerDefaults*>(userdata);
    if (info != nullptr) {
        defaults->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        defaults->source = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(defaults->loop, 0);
}

// A suspended sink counts as active: the server suspends idle devices and resumes them when a
// stream needs them. Sinks still being set up or already removed are left out.
bool sink_active(pa_sink_state_t state) {
    return PA_SINK_IS_OPENED(state) || state == PA_SINK_SUSPENDED;
}
bool source_active(pa_source_state_t state) {
    return PA_SOURCE_IS_OPENED(state) || state == PA_SOURCE_SUSPENDED;
}

// Runs once per sink with eol 0, then once more with a positive eol at the end or a negative one
// on error. Only that last call signals, so the waiter sleeps through the entries. Missing texts
// become empty strings, since a std::string must not be built from null.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* list = static_cast<EndpointList*>(userdata);
    if (eol < 0) {
        list->failed = true;
    }
    if (eol == 0 && info != nullptr && sink_active(info->state)) {
        list->endpoints.push_back(
            {SoundFlow::Render, info->name, info->description != nullptr ? info->description : "",
             info->monitor_source_name != nullptr ? info->monitor_source_name : ""});
    }
    if (eol != 0) {
        pa_threaded_mainloop_signal(list->loop, 0);
    }
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* list = static_cast<EndpointList*>(userdata);
    if (eol < 0) {
        list->failed = true;
    }
    // A source that monitors no sink has PA_INVALID_INDEX here, which marks it as a real input.
    if (eol == 0 && info != nullptr && source_active(info->state) &&
        (list->keep_monitors || info->monitor_of_sink == PA_INVALID_INDEX)) {
        list->endpoints.push_back({SoundFlow::Capture, info->name,
                                   info->description != nullptr ? info->description : "", ""});
    }
    if (eol != 0) {
        pa_threaded_mainloop_signal(list->loop, 0);
    }
}

// Native-endian 32-bit floats let samples be copied to and from the caller's buffers unconverted;
// the server adapts them to the device.
const pa_sample_spec kSpec{PA_SAMPLE_FLOAT32NE, kSoundSampleRate, kSoundChannels};

// A stream ends with its device instead of moving to another one: a viewer's microphone
// must never land on the host's speakers because the cable went away, and the session
// learns of the change through the thread's failure report.
constexpr pa_stream_flags_t kStreamFlags =
    static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

// Multiplies before dividing, in 64 bits, to keep fractions of a second: at 48000 frames a second,
// 10000 µs gives 480 frames. The result is whole frames, rounded down but at least one, so a tiny
// duration never asks for a zero-sized buffer.
uint32_t bytes_for(std::chrono::microseconds duration) {
    const auto frames = static_cast<uint64_t>(duration.count()) * kSoundSampleRate / 1'000'000;
    return static_cast<uint32_t>(std::max<uint64_t>(frames, 1) * kSoundFrameBytes);
}

// A stream of one PulseCore: made, connected and waited for until ready, then used and
// finally disconnected under the loop's lock.
class PulseStream {
  public:
    explicit PulseStream(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;
    // Takes the lock itself, so a stream must not be destroyed from a callback. The state callback
    // is removed first so that the disconnect signals nobody. The lock is a local and is released
    // before the core_ member, which may hold the last reference to the loop.
    ~PulseStream() {
        if (stream_ == nullptr) {
            return;
        }
        PulseCore::Lock lock(*core_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
    }

    Status create(const char* name) {
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream_ = pa_stream_new(core_->context(), name, &kSpec, &map);
        if (stream_ == nullptr) {
            return failf("не удалось создать звуковой поток: {}", core_->last_error());
        }
        pa_stream_set_state_callback(stream_, &PulseStream::wake, core_->loop());
        return {};
    }

    // Holds the lock.
    Status wait_ready(const std::string& device) {
        // Signals from other streams and queries wake this too, hence the loop. An unknown device
        // name surfaces here as a failed stream, not in the connect call.
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) {
                return {};
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                return failf("не удалось открыть звуковое устройство «{}»: {}", device,
                             core_->last_error());
            }
            core_->wait();
        }
    }

    // Holds the lock: a stream whose device was removed, or whose server went away, is no
    // longer ready.
    Status check_alive() const {
        // The context is tested first: a lost server takes its streams down too, and would
        // otherwise be reported as an unplugged device.
        if (!core_->context_good()) {
            return fail(core_->server_lost());
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return failf("звуковое устройство отключено: {}", core_->last_error());
        }
        return {};
    }

    PulseCore& core() { return *core_; }
    pa_stream* get() const { return stream_; }

  private:
    static void wake(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    std::shared_ptr<PulseCore> core_;
    pa_stream* stream_ = nullptr;
};

class PulseCapture final : public SoundCapture {
  public:
    explicit PulseCapture(std::shared_ptr<PulseCore> core) : stream_(std::move(core)) {}

    Status open(const std::string& source, std::chrono::microseconds buffer) {
        QV_TRY(stream_.create("Quorvane: запись"));
        PulseCore::Lock lock(stream_.core());
        // Small fragments so that a 5 ms poll finds fresh sound; the server keeps its
        // default limit on what waits unread.
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server. For recording only maxlength and fragsize
        // have an effect.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        // A third of the buffer per fragment: a 15 ms buffer is delivered in pieces of about 5 ms.
        attr.fragsize = bytes_for(buffer / 3);
        if (pa_stream_connect_record(stream_.get(), source.c_str(), &attr, kStreamFlags) < 0) {
            return failf("не удалось открыть звуковое устройство «{}»: {}", source,
                         stream_.core().last_error());
        }
        return stream_.wait_ready(source);
    }

    // Never waits for sound: it appends what has already arrived to `pending`, keeping what is
    // there, and returns the number of frames added, 0 when nothing is waiting.
    Result<size_t> read_available(std::vector<float>& pending) override {
        PulseCore::Lock lock(stream_.core());
        QV_TRY(stream_.check_alive());
        size_t frames = 0;
        while (pa_stream_readable_size(stream_.get()) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
                return failf("ошибка чтения звука: {}", stream_.core().last_error());
            }
            // Zero bytes means the buffer is empty; there is no fragment then, and pa_stream_drop
            // must not be called.
            if (bytes == 0) {
                break;
            }
            const size_t count = bytes / kSoundFrameBytes;
            const size_t old_size = pending.size();
            pending.resize(old_size + count * kSoundChannels, 0.0F);
            // A hole in the recording (no data) reads as silence.
            if (data != nullptr) {
                std::memcpy(pending.data() + old_size, data, count * kSoundFrameBytes);
            }
            frames += count;
            // Peek returns the same fragment until it is dropped, and dropping invalidates `data`,
            // so this comes after the copy. A hole has to be dropped as well.
            pa_stream_drop(stream_.get());
        }
        return frames;
    }

  private:
    PulseStream stream_;
};

class PulseRender final : public SoundRender {
  public:
    explicit PulseRender(std::shared_ptr<PulseCore> core) : stream_(std::move(core)) {}

    Status open(const std::string& sink, std::chrono::microseconds buffer) {
        QV_TRY(stream_.create("Quorvane: воспроизведение"));
        PulseCore::Lock lock(stream_.core());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // The amount the server tries to keep queued. As prebuf is left to the server, which sets
        // it to this same length, playback starts only once that much has been written.
        attr.tlength = bytes_for(buffer);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        if (pa_stream_connect_playback(stream_.get(), sink.c_str(), &attr, kStreamFlags, nullptr,
                                       nullptr) < 0) {
            return failf("не удалось открыть звуковое устройство «{}»: {}", sink,
                         stream_.core().last_error());
        }
        QV_TRY(stream_.wait_ready(sink));
        const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream_.get());
        // The server may settle on another length than requested, known only once the stream is
        // ready. The padding is computed from the real one.
        target_bytes_ = actual != nullptr ? actual->tlength : attr.tlength;
        // Cut to whole frames: with 8-byte frames, 3845 becomes 3840.
        target_bytes_ -= target_bytes_ % kSoundFrameBytes;
        return {};
    }

    Result<uint32_t> buffer_frames() override {
        PulseCore::Lock lock(stream_.core());
        QV_TRY(stream_.check_alive());
        return static_cast<uint32_t>(target_bytes_ / kSoundFrameBytes);
    }

    Result<uint32_t> padding_frames() override {
        PulseCore::Lock lock(stream_.core());
        QV_TRY(stream_.check_alive());
        const size_t writable = pa_stream_writable_size(stream_.get());
        // This error value is the largest size_t; untested, it would pass below as an empty queue.
        if (writable == static_cast<size_t>(-1)) {
            return failf("ошибка воспроизведения звука: {}", stream_.core().last_error());
        }
        // What is queued is the target less the free room: 3840 bytes with 960 writable leaves
        // 2880, or 360 frames of 8 bytes. The server can ask for more than the target after
        // running dry, and the comparison then gives 0 instead of wrapping around.
        const size_t queued = writable >= target_bytes_ ? 0 : target_bytes_ - writable;
        return static_cast<uint32_t>(queued / kSoundFrameBytes);
    }

    Status write(std::span<const float> samples) override {
        PulseCore::Lock lock(stream_.core());
        QV_TRY(stream_.check_alive());
        // Dividing first drops an incomplete last frame: in stereo, 961 floats are written as 480
        // frames.
        const size_t bytes = samples.size() / kSoundChannels * kSoundFrameBytes;
        if (bytes == 0) {
            return {};
        }
        // With no free callback libpulse copies the samples, so the span need only live for this
        // call. The free room is not checked here; a caller finds it as buffer_frames() less
        // padding_frames().
        if (pa_stream_write(stream_.get(), samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) <
            0) {
            return failf("ошибка воспроизведения звука: {}", stream_.core().last_error());
        }
        return {};
    }

  private:
    PulseStream stream_;
    size_t target_bytes_ = 0;
};

class PulseDevices final : public SoundDevices {
  public:
    explicit PulseDevices(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

    // Asks twice: the server for the default's name, then for the device of that name. The inner
    // block ends the first lock before endpoint_by_name() takes its own. If the device vanishes in
    // between, the second query reports it as not found.
    Result<SoundEndpoint> default_endpoint(SoundFlow flow) override {
        ServerDefaults defaults{core_->loop(), {}, {}};
        {
            PulseCore::Lock lock(*core_);
            QV_TRY(core_->finish(
                pa_context_get_server_info(core_->context(), &on_server_info, &defaults),
                "не удалось опросить звуковой сервер"));
        }
        const std::string& name = flow == SoundFlow::Render ? defaults.sink : defaults.source;
        if (name.empty()) {
            return fail(flow == SoundFlow::Render ? "нет устройства воспроизведения по умолчанию"
                                                  : "нет устройства записи по умолчанию",
                        ErrorKind::NotFound);
        }
        return endpoint_by_name(flow, name);
    }

    Result<std::vector<SoundEndpoint>> active_endpoints(SoundFlow flow) override {
        // The last value drops monitor sources from the recording list; a sink's monitor is
        // reached through the `monitor` name of its playback endpoint.
        EndpointList list{core_->loop(), {}, false, false};
        PulseCore::Lock lock(*core_);
        pa_operation* operation =
            flow == SoundFlow::Render
                ? pa_context_get_sink_info_list(core_->context(), &on_sink_info, &list)
                : pa_context_get_source_info_list(core_->context(), &on_source_info, &list);
        QV_TRY(core_->finish(operation, "не удалось получить список звуковых устройств"));
        if (list.failed) {
            return failf("не удалось получить список звуковых устройств: {}", core_->last_error());
        }
        return std::move(list.endpoints);
    }

    Result<std::unique_ptr<SoundCapture>> open_capture(const SoundEndpoint& endpoint,
                                                       std::chrono::microseconds buffer) override {
        // Capturing a playback device means recording its monitor source, that is, the sound it is
        // playing.
        const std::string& source =
            endpoint.flow == SoundFlow::Render ? endpoint.monitor : endpoint.name;
        if (source.empty()) {
            return failf("у устройства «{}» нет источника для записи", endpoint.friendly_name);
        }
        auto capture = std::make_unique<PulseCapture>(core_);
        QV_TRY(capture->open(source, buffer));
        return std::unique_ptr<SoundCapture>(std::move(capture));
    }

    Result<std::unique_ptr<SoundRender>> open_render(const SoundEndpoint& endpoint,
                                                     std::chrono::microseconds buffer) override {
        if (endpoint.flow != SoundFlow::Render) {
            return failf("«{}» не устройство воспроизведения", endpoint.friendly_name);
        }
        auto render = std::make_unique<PulseRender>(core_);
        QV_TRY(render->open(endpoint.name, buffer));
        return std::unique_ptr<SoundRender>(std::move(render));
    }

  private:
    Result<SoundEndpoint> endpoint_by_name(SoundFlow flow, const std::string& name) {
        // Monitors are kept here because the default source may itself be one and must still be
        // found by name.
        EndpointList list{core_->loop(), {}, false, true};
        PulseCore::Lock lock(*core_);
        pa_operation* operation = flow == SoundFlow::Render
                                      ? pa_context_get_sink_info_by_name(
                                            core_->context(), name.c_str(), &on_sink_info, &list)
                                      : pa_context_get_source_info_by_name(
                                            core_->context(), name.c_str(), &on_source_info, &list);
        QV_TRY(core_->finish(operation, "не удалось опросить звуковое устройство"));
        // The list is also empty when the device exists but its state is not an active one.
        if (list.failed || list.endpoints.empty()) {
            return failf("звуковое устройство «{}» не найдено", name);
        }
        return std::move(list.endpoints.front());
    }

    std::shared_ptr<PulseCore> core_;
};

}  // namespace

Result<std::unique_ptr<SoundDevices>> open_pulse_sound() {
    auto core = std::make_shared<PulseCore>();
    // On failure the core is destroyed on return, which releases whatever connect() had made.
    QV_TRY(core->connect());
    return std::unique_ptr<SoundDevices>(std::make_unique<PulseDevices>(std::move(core)));
}

// Each call of the returned function opens a connection of its own, with its own loop thread, and
// blocks until the server answers.
SoundDevicesFactory pulse_sound_factory() {
    return [] { return open_pulse_sound(); };
}

}  // namespace quorvane::os
