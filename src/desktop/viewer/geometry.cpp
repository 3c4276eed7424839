/*
 * Computes sizes and positions without any state of its own. The ratios are taken in floating
 * point, with a picture or host dimension of 0 counted as 1 so that nothing is divided by zero,
 * and the results are brought back into integer range. A pointer must be converted with the
 * rectangle `picture_rect` gave for the same picture, or it lands beside what the user sees.
 */
#include "desktop/viewer/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/viewer/thumbnail_writer.h"

namespace quorvane::viewer {
namespace {

double at_least_one(uint32_t value) {
    return value == 0 ? 1.0 : static_cast<double>(value);
}

// The clamp comes before the cast, since converting a double outside the target's range is
// undefined.
uint32_t saturate(double value) {
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    return static_cast<uint32_t>(std::clamp(value, 0.0, kMax));
}

}  // namespace

os::WindowRect picture_rect(ScaleMode mode, os::WindowSize client, uint32_t picture_width,
                            uint32_t picture_height) {
    if (mode == ScaleMode::Stretch) {
        return {0, 0, client.width, client.height};
    }
    // A 1600×900 picture in an 800×600 client area gets min(0.5, 0.667) = 0.5, so 800×450 with 75
    // rows of black above and below.
    double scale = std::min(static_cast<double>(client.width) / at_least_one(picture_width),
                            static_cast<double>(client.height) / at_least_one(picture_height));
    auto width = static_cast<int64_t>(std::llround(at_least_one(picture_width) * scale));
    auto height = static_cast<int64_t>(std::llround(at_least_one(picture_height) * scale));
    width = std::clamp<int64_t>(width, 0, client.width);
    height = std::clamp<int64_t>(height, 0, client.height);
    return {static_cast<int32_t>((int64_t{client.width} - width) / 2),
            static_cast<int32_t>((int64_t{client.height} - height) / 2),
            static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

uint16_t pointer_coordinate(int32_t position, int32_t start, uint32_t extent) {
    // The last pixel is `extent - 1` away from the first, hence the span; at least 1 keeps an
    // empty target from dividing by zero. Start 100, extent 801 and position 500 give 400 / 800 =
    // 0.5, rounded to 32768.
    double span = std::max(1.0, static_cast<double>(extent) - 1.0);
    double fraction = std::max(0.0, (static_cast<double>(position) - start) / span);
    if (fraction > 1.0) {
        return 65535;
    }
    return static_cast<uint16_t>(std::lround(fraction * 65535.0));
}

os::WindowSize first_client_size(std::optional<os::WindowSize> screen, uint32_t host_width,
                                 uint32_t host_height) {
    double width = at_least_one(host_width);
    double height = at_least_one(host_height);
    double scale = 1.0;
    if (screen) {
        scale = std::min({0.85 * screen->width / width, 0.85 * screen->height / height, 1.0});
    }
    return {saturate(width * scale), saturate(height * scale)};
}

os::WindowSize thumbnail_size(uint32_t picture_width, uint32_t picture_height) {
    double width = at_least_one(picture_width);
    double height = at_least_one(picture_height);
    // A very flat picture needs the lower bound: 10000×10 is scaled by 0.048, and its height of
    // 0.48 would round to 0.
    double scale = std::min({kThumbnailMaxWidth / width, kThumbnailMaxHeight / height, 1.0});
    return {static_cast<uint32_t>(std::max<long long>(1, std::llround(width * scale))),
            static_cast<uint32_t>(std::max<long long>(1, std::llround(height * scale)))};
}

}  // namespace quorvane::viewer
