/*
 * Starts an Xorg server from a configuration written to a temporary directory, reads its display
 * number from a pipe and sets up the first output with xrandr. A failed step leaves the reason in
 * problem_ and the display empty, which makes ok() false. Monitors and outputs are added later by
 * running xrandr against that display.
 */
#include "support/xorg_dummy.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "support/fixture_process.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

// The constructor puts the screen size in place of VIRTUAL. The search for it is case-sensitive,
// so it passes over the keyword "Virtual" before it; the word must not appear earlier in the text.
constexpr char kConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual VIRTUAL
  EndSubSection
EndSection
)";

}  // namespace

XorgDummy::XorgDummy(int width, int height) : dir_(std::make_unique<TempDir>()) {
    if (geteuid() != 0) {
        problem_ = "Xorg with the dummy driver needs root";
        return;
    }
    std::string config = kConfig;
    std::string size = std::to_string(width) + " " + std::to_string(height);
    // For the default size the line becomes "Virtual 3840 1080".
    config.replace(config.find("VIRTUAL"), 7, size);
    const auto config_path = dir_->path() / "xorg.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(config_path) << config;
    std::filesystem::create_directory(dir_->path() / "conf.d");

    int fds[2];
    // Both ends close on exec so that they do not leak into other programs; keep_fd below names
    // the one that the server needs.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        problem_ = "pipe failed";
        return;
    }
    FixtureCommand command;
    command.argv = {"Xorg",
                    "-config",
                    config_path.string(),
                    "-configdir",
                    (dir_->path() / "conf.d").string(),
                    "-logfile",
                    (dir_->path() / "xorg.log").string(),
                    "-displayfd",
                    std::to_string(fds[1]),
                    "-nolisten",
                    "tcp",
                    "-noreset",
                    "-novtswitch",
                    "-sharevts"};
    command.keep_fd = fds[1];
    pid_ = start_fixture_process(command);
    // Our copy of the write end must go before the read: otherwise the pipe would stay open after
    // the server's death, and read_display_number would wait for its deadline.
    close(fds[1]);
    display_ = read_display_number(fds[0], pid_);
    close(fds[0]);
    if (display_.empty()) {
        problem_ = "Xorg did not start (see its log)";
        return;
    }
    // One 1920x1080 monitor at the origin on a screen of the full size.
    if (run_with_display(display_,
                         {"xrandr", "--fb", std::to_string(width) + "x" + std::to_string(height),
                          "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"}) != 0) {
        problem_ = "xrandr could not set up the dummy screen";
        // The server still runs at this point. Clearing the display only turns ok() false, and the
        // destructor ends the process by its pid_.
        display_.clear();
    }
}

// This body runs before the members are destroyed, so the server is ended while dir_, with its
// configuration and log, still exists.
XorgDummy::~XorgDummy() {
    end_fixture_process(pid_, false);
}

// A 1920x1080 monitor at (1920, 0) gives "1920/508x1080/285+1920+0": 1920 * 254 / 960 is 508, and
// the height's 285.75 is cut to 285. The "none" ties the monitor to no output.
bool XorgDummy::add_monitor(const std::string& name, int width, int height, int x, int y) {
    // Physical size in millimetres at 96 dpi; xrandr wants one.
    std::string geometry = std::to_string(width) + "/" + std::to_string(width * 254 / 960) + "x" +
                           std::to_string(height) + "/" + std::to_string(height * 254 / 960) + "+" +
                           std::to_string(x) + "+" + std::to_string(y);
    return run_with_display(display_, {"xrandr", "--setmonitor", name, geometry, "none"}) == 0;
}

// The mode has to be attached to the output before it can be selected there, so the second command
// runs only if the first succeeds.
bool XorgDummy::add_output(int index, int x, int y) {
    const std::string output = "DUMMY" + std::to_string(index);
    return run_with_display(display_, {"xrandr", "--addmode", output, "1920x1080"}) == 0 &&
           run_with_display(display_, {"xrandr", "--output", output, "--mode", "1920x1080", "--pos",
                                       std::to_string(x) + "x" + std::to_string(y)}) == 0;
}

}  // namespace quorvane::test
