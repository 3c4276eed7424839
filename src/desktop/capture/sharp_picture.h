// The picture the viewer has sharp, kept so that a small change on it (a caret, a clock, a
// typed letter) is coded alone: coded evenly, such a picture was refined a little all over,
// every block of the page came out changed, and the viewer decoded and drew the whole page
// again for each blink of a caret.
#pragma once

#include <optional>

#include "os/video_image.h"

namespace quorvane::capture {

class SharpPicture {
  public:
    // The viewer's picture is no longer sharp (or is another): nothing is kept.
    void forget() { held_ = false; }
    bool held() const { return held_; }
    // `picture`, just encoded, is what the viewer has, and sharp: kept from now on.
    void keep(const os::BgraImage& picture);
    // Where `picture` differs from the kept one, when that is small enough to be coded alone
    // (at most an eighth of the picture); the kept picture takes the change. Only `within` is
    // compared: the capture says where the screen was drawn on. Nothing when no picture is
    // kept, nothing changed or the change is larger: the caller then forgets it.
    std::optional<os::PictureArea> small_change(const os::BgraImage& picture,
                                                const os::PictureArea& within);

  private:
    os::BgraImage picture_;
    bool held_ = false;
};

}  // namespace quorvane::capture
