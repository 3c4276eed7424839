/*
 * Turns a window's packed pixels into RGBA bytes, encodes them as PNG and stores the file in the
 * build tree. A window without pixels or a failed encoding ends early with an empty path, before
 * any folder is made.
 */
#include "support/desktop/window_screenshot.h"

#include <fstream>

#include "os/png/png_codec.h"

namespace quorvane::test {

std::filesystem::path screenshot_folder() {
    // The program lies in <build>/src.
    return std::filesystem::path(QUORVANE_BINARY).parent_path().parent_path() / "screenshots";
}

std::filesystem::path save_window_png(XWindowShot& window, const std::string& name) {
    const WindowPixels pixels = window.pixels();
    if (pixels.empty()) {
        return {};
    }
    os::RgbaPicture picture{pixels.width, pixels.height, {}};
    picture.pixels.reserve(pixels.rgb.size() * 4);
    for (uint32_t rgb : pixels.rgb) {
        // 0x112233 becomes the bytes 11 22 33 FF; the constant alpha makes every pixel opaque.
        picture.pixels.push_back(static_cast<uint8_t>(rgb >> 16));
        picture.pixels.push_back(static_cast<uint8_t>(rgb >> 8));
        picture.pixels.push_back(static_cast<uint8_t>(rgb));
        picture.pixels.push_back(0xFF);
    }
    auto png = os::encode_png(picture);
    if (!png) {
        return {};
    }
    std::error_code ignored;
    std::filesystem::create_directories(screenshot_folder(), ignored);
    const auto path = screenshot_folder() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    return path;
}

}  // namespace quorvane::test
