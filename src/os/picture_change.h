// Where a picture differs from the one before it. The viewer redraws and shows only that part,
// and the host codes a small change on a sharp picture alone: a blinking caret or a ticking
// clock changes a few hundred pixels of a picture of two million.
#pragma once

#include "os/video_image.h"

namespace quorvane::os {

// The smallest rectangle outside which `after` equals `before`, its edges on whole chroma
// samples (even), so that both planes can be taken from it; empty when nothing differs, the
// whole picture when the sizes differ.
PictureArea changed_area(const Nv12Image& before, const Nv12Image& after);
// The same for screen images, in whole pixels; only `within` is looked at, where the caller
// knows that nothing outside it changed.
PictureArea changed_area(const BgraImage& before, const BgraImage& after);
PictureArea changed_area(const BgraImage& before, const BgraImage& after,
                         const PictureArea& within);

}  // namespace quorvane::os
