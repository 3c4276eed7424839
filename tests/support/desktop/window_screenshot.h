// Saves what a window of an X display shows as a PNG file, for a person to look at.
#pragma once

#include <filesystem>
#include <string>

#include "support/x11/x_window_shot.h"

namespace quorvane::test {

// The folder screenshots go to: "screenshots" in the build folder.
std::filesystem::path screenshot_folder();

// Writes the window's pixels to `screenshot_folder() / name`; gives the path, or an empty
// path when nothing could be written.
std::filesystem::path save_window_png(XWindowShot& window, const std::string& name);

}  // namespace quorvane::test
