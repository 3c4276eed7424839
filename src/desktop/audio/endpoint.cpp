/*
 * Chooses an endpoint either by searching the active render devices for a name or by asking for
 * the default of one direction; when the search finds nothing, the error text is itself the setup
 * instruction.
 */
#include "desktop/audio/endpoint.h"

#include "build_settings.h"

namespace quorvane::audio {

bool names_cable_input(std::string_view friendly_name) {
    constexpr std::string_view kMark = "cable input";
    if (friendly_name.size() < kMark.size()) {
        return false;
    }
    // The window slides one byte at a time, so the mark may stand anywhere: in "My Cable Input" it
    // matches at `start` 3.
    for (size_t start = 0; start + kMark.size() <= friendly_name.size(); ++start) {
        bool match = true;
        for (size_t i = 0; i < kMark.size() && match; ++i) {
            char c = friendly_name[start + i];
            // Only A to Z are folded; the bytes of non-ASCII letters stay as they are and cannot
            // match the mark.
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            match = c == kMark[i];
        }
        if (match) {
            return true;
        }
    }
    return false;
}

std::string cable_hint() {
    return fmt::format(
        "для удалённого микрофона создайте на управляемом ПК виртуальный выход PulseAudio с "
        "«Cable Input» в описании командой pactl load-module module-null-sink "
        "sink_name=cable_input \"sink_properties='device.description=\\\"Cable Input\\\"'\" и "
        "выберите его монитор (Monitor of Cable Input) как микрофон в нужной программе. {}",
        build::kCableHintUrl);
}

Result<os::SoundEndpoint> open_audio_endpoint(os::SoundDevices& devices, bool loopback,
                                              bool cable_sink) {
    // With a cable request `loopback` is not looked at, and no default device stands in when the
    // cable is missing.
    if (cable_sink) {
        auto endpoints = QV_TRY(devices.active_endpoints(os::SoundFlow::Render));
        for (auto& endpoint : endpoints) {
            if (names_cable_input(endpoint.friendly_name)) {
                return std::move(endpoint);
            }
        }
        return fail(cable_hint(), ErrorKind::NotFound);
    }
    return devices.default_endpoint(loopback ? os::SoundFlow::Render : os::SoundFlow::Capture);
}

}  // namespace quorvane::audio
