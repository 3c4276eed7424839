// The libsystemd functions this program calls, each passing its call on to the function of the
// same name in the library that systemd_library.cpp opens. The headers declare every one of
// them, so a forwarder whose parameters differ from the library's does not compile.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdarg>

#include "os/systemd/systemd_library.h"

// Defines `name` with `parameters`; its first call looks the real function up.
#define QV_SYSTEMD_FORWARD(result, name, parameters, arguments) \
    QV_LAZY_FORWARD(quorvane::os::systemd_libraries(), result, name, parameters, arguments)

// Calls made here end in functions looked up from libsystemd at run time, by one of two routes.
// Functions with a fixed parameter list are generated whole by the macro. Those with a variable
// argument list are written by hand, because C++ has no way to hand "..." on to another function:
// they collect the arguments in a va_list and call the forwarder of the variant ending in "v",
// which must therefore stay in the macro list. Results and output pointers pass through unchanged,
// so callers see sd-bus's own convention of a negative errno for failure. load_libsystemd() has to
// succeed before the first call.
QV_SYSTEMD_FORWARD(int, sd_bus_add_object_vtable,
                   (sd_bus * bus, sd_bus_slot** slot, const char* path, const char* interface,
                    const sd_bus_vtable* vtable, void* userdata),
                   (bus, slot, path, interface, vtable, userdata))
QV_SYSTEMD_FORWARD(int, sd_bus_call,
                   (sd_bus * bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error,
                    sd_bus_message** reply),
                   (bus, m, usec, ret_error, reply))
QV_SYSTEMD_FORWARD(void, sd_bus_error_free, (sd_bus_error * e), (e))
QV_SYSTEMD_FORWARD(int, sd_bus_error_has_name, (const sd_bus_error* e, const char* name), (e, name))
QV_SYSTEMD_FORWARD(int, sd_bus_error_is_set, (const sd_bus_error* e), (e))
QV_SYSTEMD_FORWARD(int, sd_bus_error_set, (sd_bus_error * e, const char* name, const char* message),
                   (e, name, message))
QV_SYSTEMD_FORWARD(int, sd_bus_flush, (sd_bus * bus), (bus))
QV_SYSTEMD_FORWARD(sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus))
QV_SYSTEMD_FORWARD(int, sd_bus_get_events, (sd_bus * bus), (bus))
QV_SYSTEMD_FORWARD(int, sd_bus_get_fd, (sd_bus * bus), (bus))
QV_SYSTEMD_FORWARD(int, sd_bus_get_property,
                   (sd_bus * bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* ret_error, sd_bus_message** reply,
                    const char* type),
                   (bus, destination, path, interface, member, ret_error, reply, type))
QV_SYSTEMD_FORWARD(int, sd_bus_get_property_string,
                   (sd_bus * bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* ret_error, char** ret),
                   (bus, destination, path, interface, member, ret_error, ret))
QV_SYSTEMD_FORWARD(int, sd_bus_get_property_trivial,
                   (sd_bus * bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* ret_error, char type, void* ret_ptr),
                   (bus, destination, path, interface, member, ret_error, type, ret_ptr))
QV_SYSTEMD_FORWARD(int, sd_bus_get_timeout, (sd_bus * bus, uint64_t* timeout_usec),
                   (bus, timeout_usec))
QV_SYSTEMD_FORWARD(int, sd_bus_match_signal,
                   (sd_bus * bus, sd_bus_slot** ret, const char* sender, const char* path,
                    const char* interface, const char* member, sd_bus_message_handler_t callback,
                    void* userdata),
                   (bus, ret, sender, path, interface, member, callback, userdata))
QV_SYSTEMD_FORWARD(int, sd_bus_message_append_array,
                   (sd_bus_message * m, char type, const void* ptr, size_t size),
                   (m, type, ptr, size))
QV_SYSTEMD_FORWARD(int, sd_bus_message_append_strv, (sd_bus_message * m, char** l), (m, l))
QV_SYSTEMD_FORWARD(int, sd_bus_message_close_container, (sd_bus_message * m), (m))
QV_SYSTEMD_FORWARD(int, sd_bus_message_enter_container,
                   (sd_bus_message * m, char type, const char* contents), (m, type, contents))
QV_SYSTEMD_FORWARD(int, sd_bus_message_exit_container, (sd_bus_message * m), (m))
QV_SYSTEMD_FORWARD(int, sd_bus_message_new_method_call,
                   (sd_bus * bus, sd_bus_message** m, const char* destination, const char* path,
                    const char* interface, const char* member),
                   (bus, m, destination, path, interface, member))
QV_SYSTEMD_FORWARD(int, sd_bus_message_new_method_return,
                   (sd_bus_message * call, sd_bus_message** m), (call, m))
QV_SYSTEMD_FORWARD(int, sd_bus_message_open_container,
                   (sd_bus_message * m, char type, const char* contents), (m, type, contents))
QV_SYSTEMD_FORWARD(int, sd_bus_message_read_array,
                   (sd_bus_message * m, char type, const void** ptr, size_t* size),
                   (m, type, ptr, size))
QV_SYSTEMD_FORWARD(int, sd_bus_message_skip, (sd_bus_message * m, const char* types), (m, types))
QV_SYSTEMD_FORWARD(sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m))
QV_SYSTEMD_FORWARD(int, sd_bus_new, (sd_bus * *ret), (ret))
QV_SYSTEMD_FORWARD(int, sd_bus_open_system, (sd_bus * *ret), (ret))
QV_SYSTEMD_FORWARD(int, sd_bus_open_user, (sd_bus * *ret), (ret))
QV_SYSTEMD_FORWARD(int, sd_bus_process, (sd_bus * bus, sd_bus_message** r), (bus, r))
QV_SYSTEMD_FORWARD(int, sd_bus_release_name, (sd_bus * bus, const char* name), (bus, name))
QV_SYSTEMD_FORWARD(int, sd_bus_request_name, (sd_bus * bus, const char* name, uint64_t flags),
                   (bus, name, flags))
QV_SYSTEMD_FORWARD(int, sd_bus_send, (sd_bus * bus, sd_bus_message* m, uint64_t* cookie),
                   (bus, m, cookie))
QV_SYSTEMD_FORWARD(int, sd_bus_set_address, (sd_bus * bus, const char* address), (bus, address))
QV_SYSTEMD_FORWARD(int, sd_bus_set_bus_client, (sd_bus * bus, int b), (bus, b))
QV_SYSTEMD_FORWARD(sd_bus_slot*, sd_bus_slot_unref, (sd_bus_slot * slot), (slot))
QV_SYSTEMD_FORWARD(int, sd_bus_start, (sd_bus * bus), (bus))
QV_SYSTEMD_FORWARD(sd_bus*, sd_bus_unref, (sd_bus * bus), (bus))
QV_SYSTEMD_FORWARD(int, sd_notify, (int unset_environment, const char* state),
                   (unset_environment, state))
QV_SYSTEMD_FORWARD(int, sd_bus_call_methodv,
                   (sd_bus * bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* ret_error, sd_bus_message** reply,
                    const char* types, va_list ap),
                   (bus, destination, path, interface, member, ret_error, reply, types, ap))
QV_SYSTEMD_FORWARD(int, sd_bus_call_method_asyncv,
                   (sd_bus * bus, sd_bus_slot** slot, const char* destination, const char* path,
                    const char* interface, const char* member, sd_bus_message_handler_t callback,
                    void* userdata, const char* types, va_list ap),
                   (bus, slot, destination, path, interface, member, callback, userdata, types, ap))
QV_SYSTEMD_FORWARD(int, sd_bus_emit_signalv,
                   (sd_bus * bus, const char* path, const char* interface, const char* member,
                    const char* types, va_list ap),
                   (bus, path, interface, member, types, ap))
QV_SYSTEMD_FORWARD(int, sd_bus_message_appendv, (sd_bus_message * m, const char* types, va_list ap),
                   (m, types, ap))
QV_SYSTEMD_FORWARD(int, sd_bus_message_readv, (sd_bus_message * m, const char* types, va_list ap),
                   (m, types, ap))
QV_SYSTEMD_FORWARD(int, sd_bus_reply_method_returnv,
                   (sd_bus_message * call, const char* types, va_list ap), (call, types, ap))

// The functions that take their arguments after a format pass them on as a va_list.
extern "C" int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path,
                                  const char* interface, const char* member,
                                  sd_bus_error* ret_error, sd_bus_message** reply,
                                  const char* types, ...) {
    va_list ap;
    // `types` is the last named parameter, so the list starts at the first value after it. For
    // "ss" the library takes two const char* from `ap`; callers must match the number and C types
    // of the values to the string, since a mismatch is undefined behaviour.
    va_start(ap, types);
    // The result is held in a variable because va_end has to run in this same function before it
    // returns. On success a non-null `reply` receives a message reference that the caller must
    // unref.
    const int r =
        sd_bus_call_methodv(bus, destination, path, interface, member, ret_error, reply, types, ap);
    // The library has taken values from `ap`, which leaves its position indeterminate here, so it
    // may only be ended and not read again.
    va_end(ap);
    return r;
}

// Sends the call without waiting for the answer; `callback` runs later, while the bus is being
// processed. The values are written into the message before this returns, so strings may be
// temporary, but whatever `userdata` points to must live until the callback has run or the slot is
// released.
extern "C" int sd_bus_call_method_async(sd_bus* bus, sd_bus_slot** slot, const char* destination,
                                        const char* path, const char* interface, const char* member,
                                        sd_bus_message_handler_t callback, void* userdata,
                                        const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    // With a non-null `slot` the caller owns the pending call, and dropping the slot's last
    // reference cancels the callback. With null the library keeps the pending call itself, tied to
    // the connection.
    const int r = sd_bus_call_method_asyncv(bus, slot, destination, path, interface, member,
                                            callback, userdata, types, ap);
    va_end(ap);
    return r;
}

// A signal has no reply, so a result that is not negative says only that the message was accepted
// for sending, not that anyone received it. Empty `types` gives a signal without arguments.
extern "C" int sd_bus_emit_signal(sd_bus* bus, const char* path, const char* interface,
                                  const char* member, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    const int r = sd_bus_emit_signalv(bus, path, interface, member, types, ap);
    va_end(ap);
    return r;
}

// Values narrower than int are promoted on their way through "...", and "b" is read as an int, so
// the plain 0 and 1 that enable_unit passes for "bb" fit. A 64-bit type such as "t" needs a real
// uint64_t, because a literal 0 would be too narrow.
extern "C" int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    // Appending continues where the previous append to `m` stopped, so one message can be built in
    // several calls, in the order of its signature.
    const int r = sd_bus_message_appendv(m, types, ap);
    va_end(ap);
    return r;
}

// Here the variable arguments are addresses to write to: "o" takes a const char** and "b" an int*,
// not a bool*. Strings are not copied out; the pointer leads into the message and is valid only as
// long as the message is.
extern "C" int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    // The result is positive when values were read, 0 at the end of the message or container, and
    // a negative errno on failure. A successful read moves the message's read position forward.
    const int r = sd_bus_message_readv(m, types, ap);
    va_end(ap);
    return r;
}

// Answers the received method call `call`. D-Bus allows one reply to a call, so a handler that
// uses this must not send another; empty `types` gives a reply without values.
extern "C" int sd_bus_reply_method_return(sd_bus_message* call, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    // The values are copied into a new reply message, so they need not outlive this call, and the
    // caller's reference to `call` is not consumed.
    const int r = sd_bus_reply_method_returnv(call, types, ap);
    va_end(ap);
    return r;
}

// The first entry of a vtable points at this to say that the vtable has the layout of
// libsystemd 242 and later (with parameter names); the library only looks that it is set.
extern "C" const unsigned sd_bus_object_vtable_format = 242;
