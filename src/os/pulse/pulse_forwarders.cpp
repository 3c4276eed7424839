// The PulseAudio functions this folder calls, each passing its call on to the function of the
// same name in the library that pulse_library.cpp opens. The headers declare every one of them,
// so a forwarder whose parameters differ from PulseAudio's does not compile.
#include <pulse/pulseaudio.h>

#include "os/pulse/pulse_library.h"

// Defines `name` with `parameters`; its first call looks the real function up.
#define QV_PULSE_FORWARD(result, name, parameters, arguments) \
    QV_LAZY_FORWARD(quorvane::os::pulse_libraries(), result, name, parameters, arguments)

// Defines the pa_* functions inside the program itself, so that callers link without libpulse and
// reach it only at run time. Each entry hands pulse_libraries() and one function's signature to
// QV_LAZY_FORWARD. The parameters and the arguments are parenthesised lists so that their commas
// do not split the macro call, and the argument list must repeat the parameter names in the same
// order. load_libpulse() has to succeed before the first of these functions runs, as
// PulseCore::connect() arranges. A further PulseAudio function used by this folder needs its own
// entry here.
QV_PULSE_FORWARD(pa_channel_map*, pa_channel_map_init_stereo, (pa_channel_map * m), (m))
QV_PULSE_FORWARD(int, pa_context_connect,
                 (pa_context * c, const char* server, pa_context_flags_t flags,
                  const pa_spawn_api* api),
                 (c, server, flags, api))
QV_PULSE_FORWARD(void, pa_context_disconnect, (pa_context * c), (c))
QV_PULSE_FORWARD(int, pa_context_errno, (const pa_context* c), (c))
QV_PULSE_FORWARD(pa_operation*, pa_context_get_server_info,
                 (pa_context * c, pa_server_info_cb_t cb, void* userdata), (c, cb, userdata))
QV_PULSE_FORWARD(pa_operation*, pa_context_get_sink_info_by_name,
                 (pa_context * c, const char* name, pa_sink_info_cb_t cb, void* userdata),
                 (c, name, cb, userdata))
QV_PULSE_FORWARD(pa_operation*, pa_context_get_sink_info_list,
                 (pa_context * c, pa_sink_info_cb_t cb, void* userdata), (c, cb, userdata))
QV_PULSE_FORWARD(pa_operation*, pa_context_get_source_info_by_name,
                 (pa_context * c, const char* name, pa_source_info_cb_t cb, void* userdata),
                 (c, name, cb, userdata))
QV_PULSE_FORWARD(pa_operation*, pa_context_get_source_info_list,
                 (pa_context * c, pa_source_info_cb_t cb, void* userdata), (c, cb, userdata))
QV_PULSE_FORWARD(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))
QV_PULSE_FORWARD(pa_context*, pa_context_new, (pa_mainloop_api * mainloop, const char* name),
                 (mainloop, name))
QV_PULSE_FORWARD(void, pa_context_set_state_callback,
                 (pa_context * c, pa_context_notify_cb_t cb, void* userdata), (c, cb, userdata))
QV_PULSE_FORWARD(void, pa_context_unref, (pa_context * c), (c))
QV_PULSE_FORWARD(void, pa_operation_cancel, (pa_operation * o), (o))
QV_PULSE_FORWARD(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))
QV_PULSE_FORWARD(void, pa_operation_unref, (pa_operation * o), (o))
QV_PULSE_FORWARD(int, pa_stream_connect_playback,
                 (pa_stream * s, const char* dev, const pa_buffer_attr* attr,
                  pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* sync_stream),
                 (s, dev, attr, flags, volume, sync_stream))
QV_PULSE_FORWARD(int, pa_stream_connect_record,
                 (pa_stream * s, const char* dev, const pa_buffer_attr* attr,
                  pa_stream_flags_t flags),
                 (s, dev, attr, flags))
QV_PULSE_FORWARD(int, pa_stream_disconnect, (pa_stream * s), (s))
QV_PULSE_FORWARD(int, pa_stream_drop, (pa_stream * p), (p))
QV_PULSE_FORWARD(const pa_buffer_attr*, pa_stream_get_buffer_attr, (pa_stream * s), (s))
QV_PULSE_FORWARD(pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p))
QV_PULSE_FORWARD(pa_stream*, pa_stream_new,
                 (pa_context * c, const char* name, const pa_sample_spec* ss,
                  const pa_channel_map* map),
                 (c, name, ss, map))
QV_PULSE_FORWARD(int, pa_stream_peek, (pa_stream * p, const void** data, size_t* nbytes),
                 (p, data, nbytes))
QV_PULSE_FORWARD(size_t, pa_stream_readable_size, (const pa_stream* p), (p))
QV_PULSE_FORWARD(void, pa_stream_set_state_callback,
                 (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata), (s, cb, userdata))
QV_PULSE_FORWARD(void, pa_stream_unref, (pa_stream * s), (s))
QV_PULSE_FORWARD(size_t, pa_stream_writable_size, (const pa_stream* p), (p))
QV_PULSE_FORWARD(int, pa_stream_write,
                 (pa_stream * p, const void* data, size_t nbytes, pa_free_cb_t free_cb,
                  int64_t offset, pa_seek_mode_t seek),
                 (p, data, nbytes, free_cb, offset, seek))
QV_PULSE_FORWARD(void, pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))
QV_PULSE_FORWARD(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m))
QV_PULSE_FORWARD(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))
QV_PULSE_FORWARD(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ())
QV_PULSE_FORWARD(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop * m, int wait_for_accept),
                 (m, wait_for_accept))
QV_PULSE_FORWARD(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m))
QV_PULSE_FORWARD(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))
QV_PULSE_FORWARD(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m))
QV_PULSE_FORWARD(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop * m), (m))
