// Draws NV12 pictures with OpenGL 3.3: the luma and chroma planes are uploaded as two
// textures and turned into RGB by a shader (studio-range BT.709 in, full-range RGB out),
// scaled with linear filtering into a rectangle of the framebuffer.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "os/video_image.h"

namespace quorvane::os {

class GlPicture {
  public:
    GlPicture() = default;
    ~GlPicture();
    GlPicture(const GlPicture&) = delete;
    GlPicture& operator=(const GlPicture&) = delete;

    // Builds the shader and textures; the OpenGL context must be current.
    Status init();
    // Takes the picture, of which only `changed` (even edges) differs from the one taken before;
    // returns what was taken: the whole picture when there was none or its size changed.
    PictureArea upload(const Nv12Image& picture, const PictureArea& changed);
    bool has_picture() const { return width_ != 0 && height_ != 0; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Draws the picture into the rectangle (GL window coordinates: origin at the bottom left).
    void draw(int32_t left, int32_t bottom, int32_t width, int32_t height);

  private:
    uint32_t program_ = 0;
    uint32_t vertex_array_ = 0;
    uint32_t luma_ = 0;
    uint32_t chroma_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace quorvane::os
