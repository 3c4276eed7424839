// The viewer window's arithmetic: where the picture goes in the client area, how a pointer
// position becomes a host coordinate, the first window size and the thumbnail size.
#pragma once

#include <cstdint>
#include <optional>

#include "os/window_native.h"

namespace quorvane::viewer {

enum class ScaleMode {
    Fit,      // the whole picture with its aspect kept, black bars around it
    Stretch,  // the picture fills the client area
};

// Where the picture is drawn: Stretch fills the client area; Fit scales by the smaller ratio
// (a picture dimension of 0 counts as 1), rounds the size and centres it (integer division).
os::WindowRect picture_rect(ScaleMode mode, os::WindowSize client, uint32_t picture_width,
                            uint32_t picture_height);

// One axis of a pointer position in host units: the target's first pixel is 0, its last
// 65535, positions outside are clamped.
uint16_t pointer_coordinate(int32_t position, int32_t start, uint32_t extent);

// The first client size: the host's screen scaled to at most 85% of the local screen on each
// axis, never above the host's own size (a host size of 0 counts as 1).
os::WindowSize first_client_size(std::optional<os::WindowSize> screen, uint32_t host_width,
                                 uint32_t host_height);

// The thumbnail of a picture: at most 480 × 270, never enlarged, each side at least 1.
os::WindowSize thumbnail_size(uint32_t picture_width, uint32_t picture_height);

}  // namespace quorvane::viewer
