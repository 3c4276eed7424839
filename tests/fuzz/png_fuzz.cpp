// Picture bytes through both PNG decoders, the check every picture from a peer passes and the
// reading of the user's own pictures: no crash, no read past the input, and a picture that
// passes has the size its pixels say and stays within its decoder's limits.
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "os/png/png_codec.h"

namespace {

namespace os = quorvane::os;

void check(const quorvane::Result<os::RgbaPicture>& picture, bool peer_limits) {
    if (!picture) {
        if (picture.error().full().empty()) {
            quorvane::fuzz::fault("png_fuzz", "a refusal without a text");
        }
        return;
    }
    if (picture->width == 0 || picture->height == 0 ||
        (peer_limits &&
         (picture->width > os::kMaxImageSide || picture->height > os::kMaxImageSide)) ||
        static_cast<uint64_t>(picture->width) * picture->height > os::kMaxImagePixels ||
        picture->pixels.size() != static_cast<size_t>(picture->width) * picture->height * 4) {
        quorvane::fuzz::fault("png_fuzz", "a passed picture breaks a limit");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(os::check_png(std::span(data, size)), true);
    check(os::decode_owner_png(std::span(data, size)), false);
    return 0;
}
