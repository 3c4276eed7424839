/*
 * Compares new pictures with a kept copy and takes small differences into it, so the next
 * comparison starts from there.
 */
#include "desktop/capture/sharp_picture.h"

#include "os/picture_change.h"

namespace quorvane::capture {

void SharpPicture::keep(const os::BgraImage& picture) {
    if (!held_) {
        picture_.copy_from(picture);
        held_ = true;
    }
}

std::optional<os::PictureArea> SharpPicture::small_change(const os::BgraImage& picture,
                                                          const os::PictureArea& within) {
    if (!held_) {
        return std::nullopt;
    }
    const os::PictureArea area = os::changed_area(picture_, picture, within);
    const uint64_t whole = uint64_t{picture.width} * picture.height;
    // At 1920x1080 the limit is 259200 pixels: 1920x135 passes, 1920x136 doesn't and leaves the
    // copy untouched.
    if (area.empty() || uint64_t{area.width} * area.height > whole / 8) {
        return std::nullopt;
    }
    picture_.copy_from(picture, area);
    return area;
}

}  // namespace quorvane::capture
