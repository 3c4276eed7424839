// The host's monitors and their screen images, behind an interface so that
// the capture logic runs the same on X11 and on a fake in tests.
//
// Monitors carry Windows-style device names `\\.\DISPLAYn` (n from 1) so the
// numbering and ordering rules of the capture module apply unchanged; n keeps naming the same
// monitor while it exists. Logs name a monitor by its own name (`label`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "os/video_image.h"

namespace quorvane::os {

inline constexpr char kDisplayNamePrefix[] = "\\\\.\\DISPLAY";

struct DisplayRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// Rotation values as the capture code knows them: the picture of a rotated
// monitor arrives unrotated and must be turned by the converter.
enum class DisplayRotation : uint32_t { Identity = 1, Rotate90 = 2, Rotate180 = 3, Rotate270 = 4 };

// One monitor of the desktop.
struct DisplayInfo {
    std::string name;  // `\\.\DISPLAYn`
    DisplayRect rect;  // desktop coordinates
    DisplayRotation rotation = DisplayRotation::Identity;
    bool attached = true;  // part of the desktop (inactive monitors are not)
    // The monitor's own name, as the desktop shows it (an X output's "HDMI-1"); empty: `name`.
    std::string label;

    const std::string& shown_name() const { return label.empty() ? name : label; }
};

// What one acquisition attempt found.
enum class AcquireOutcome {
    NewImage,    // the target image now holds a newer picture
    NothingNew,  // the screen has not changed since the last picture
    AccessLost,  // the monitor layout changed or the display went away
};

struct Acquired {
    AcquireOutcome outcome = AcquireOutcome::NothingNew;
    uint64_t present_us = 0;  // monotonic µs of the picture (NewImage only)
    // NewImage: the part of the target that may have changed; outside it the target holds the
    // picture before. The whole picture when the target did not hold it.
    PictureArea changed;
};

// The screen of one monitor as a stream of pictures. Not thread-safe: the
// capture code serialises its callers. Once it reports AccessLost it stays
// lost; a new one must be opened.
class Duplication {
  public:
    virtual ~Duplication() = default;
    // Picture size: the monitor's size rounded down to even.
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // What produces the pictures (shown in the log).
    virtual const std::string& adapter_name() const = 0;
    // Never blocks waiting for a change: a new picture goes into `target`
    // (resized to width × height), or nothing new, or lost, or an error. A target that holds
    // the picture of the call before gets only what changed since.
    virtual Result<Acquired> acquire(BgraImage& target) = 0;
};

class DisplayServer {
  public:
    virtual ~DisplayServer() = default;
    // Every monitor, in the server's order.
    virtual Result<std::vector<DisplayInfo>> list_displays() = 0;
    // Starts taking pictures of one monitor's rectangle.
    virtual Result<std::unique_ptr<Duplication>> open_duplication(const DisplayInfo& display) = 0;
};

}  // namespace quorvane::os
