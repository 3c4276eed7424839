// BMP bytes from a clipboard owner through the BMP reader: no crash, no read past the input,
// and a picture that passes has the size its pixels say and stays within the limits.
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "os/clipboard_bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto picture = quorvane::os::decode_bmp(std::span(data, size));
    if (!picture) {
        if (picture.error().full().empty()) {
            quorvane::fuzz::fault("bmp_fuzz", "a refusal without a text");
        }
        return 0;
    }
    if (picture->width == 0 || picture->height == 0 ||
        picture->width > quorvane::os::kMaxImageSide ||
        picture->height > quorvane::os::kMaxImageSide ||
        static_cast<uint64_t>(picture->width) * picture->height > quorvane::os::kMaxImagePixels ||
        picture->pixels.size() != static_cast<size_t>(picture->width) * picture->height * 4) {
        quorvane::fuzz::fault("bmp_fuzz", "a passed picture breaks a limit");
    }
    return 0;
}
