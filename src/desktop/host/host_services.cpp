/*
 * Builds the set of functions through which sessions reach the machine, and finds the name viewers
 * see. The machine's parts are wrapped in lambdas, so they are asked for when a lambda is invoked;
 * the host name is looked up once, while the set is built. The waits keep the defaults of
 * SessionTimings.
 */
#include "desktop/host/host_services.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "desktop/service/service_files.h"
#include "os/x11/clipboard_x11.h"
#include "os/x11/cursor_x11.h"
#include "proto/utf8.h"

namespace quorvane::host {

std::shared_ptr<const HostServices> system_host_services() {
    auto services = std::make_shared<HostServices>();
    services->capture_environment = [] { return capture::process_capture_environment(); };
    services->gamepad_bus = [] { return os::uinput_gamepad_bus(); };
    services->audio_environment = [] { return audio::system_audio_environment(); };
    services->cursor = []() -> std::optional<CursorSample> {
        auto position = os::query_pointer_position();
        if (!position) {
            return std::nullopt;
        }
        return CursorSample{position->x, position->y, position->on_screen};
    };
    services->clipboard = [] { return &os::system_clipboard(); };
    services->host_name = this_host_name();
    services->input_service_running = [] { return service::service_running(); };
    return services;
}

std::string this_host_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') {
        const std::string_view text(name);
        // A name that is not valid UTF-8 is passed over like an unset one, and the lookup goes on
        // to gethostname.
        if (quorvane::proto::is_valid_utf8(
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
            return std::string(text);
        }
    }
    std::array<char, 256> buffer{};
    // One byte less than the zeroed buffer is offered: at most 255 of 256 are written, so the text
    // ends in a zero even if the name was cut.
    if (::gethostname(buffer.data(), buffer.size() - 1) == 0 && buffer[0] != '\0') {
        const std::string_view text(buffer.data());
        if (quorvane::proto::is_valid_utf8(
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
            return std::string(text);
        }
    }
    return "компьютер";
}

}  // namespace quorvane::host
