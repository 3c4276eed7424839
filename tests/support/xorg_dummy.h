// A private Xorg server with the dummy video driver, for tests that need
// several RandR monitors (Xvfb accepts `xrandr --setmonitor` but does not list
// the monitors it adds). Xorg needs root; `ok()` is false where it cannot run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace quorvane::test {

class XorgDummy {
  public:
    // A screen `width` × `height` wide with one output mode of 1920x1080 at
    // the origin; add more monitors with add_monitor.
    XorgDummy(int width = 3840, int height = 1080);
    ~XorgDummy();
    XorgDummy(const XorgDummy&) = delete;
    XorgDummy& operator=(const XorgDummy&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }
    // Why the server did not start (for a skip message).
    const std::string& problem() const { return problem_; }

    // `xrandr --setmonitor NAME WxH+X+Y none`; true on success.
    bool add_monitor(const std::string& name, int width, int height, int x, int y);
    // Turns on the dummy output DUMMY`index` (1 to 15) with a 1920x1080 mode at (x, y): a
    // monitor with a display of its own, which the pointer can reach (it cannot leave the
    // outputs for a monitor added with add_monitor).
    bool add_output(int index, int x, int y);

  private:
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    std::string display_;
    std::string problem_;
};

}  // namespace quorvane::test
