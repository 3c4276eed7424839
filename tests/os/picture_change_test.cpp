// Where a decoded picture differs from the one before it: the rectangle must hold every changed
// sample of both planes (a missed one would leave a stale pixel on the viewer's screen), on
// whole chroma samples, and be no larger than the change.
#include <gtest/gtest.h>

#include <cstring>

#include "os/picture_change.h"

namespace quorvane::os {
namespace {

Nv12Image grey(uint32_t width, uint32_t height) {
    Nv12Image picture;
    picture.resize(width, height);
    std::memset(picture.y(), 100, picture.y_stride * height);
    std::memset(picture.uv(), 128, picture.uv_stride * ((height + 1) / 2));
    return picture;
}

TEST(PictureChange, TheAreaHoldsEveryChangedSampleOnWholeChromaSamples) {
    struct Change {
        const char* what;
        uint32_t x, y;  // a luma pixel, or the chroma sample's byte (x) and row (y)
        bool chroma;
        PictureArea expected;
    };
    // A 1921 x 1081 picture: odd sizes, so the last chroma sample covers one column and row.
    const Change changes[] = {
        {"a luma pixel at odd coordinates", 7, 5, false, {6, 4, 2, 2}},
        {"a luma pixel at even coordinates", 8, 4, false, {8, 4, 2, 2}},
        {"the last column and row", 1920, 1080, false, {1920, 1080, 1, 1}},
        {"the first pixel", 0, 0, false, {0, 0, 2, 2}},
        {"a chroma sample's Cr byte", 21, 3, true, {20, 6, 2, 2}},
        {"the last chroma sample", 1921, 540, true, {1920, 1080, 1, 1}},
    };
    const Nv12Image before = grey(1921, 1081);
    for (const Change& change : changes) {
        Nv12Image after;
        after.copy_from(before);
        if (change.chroma) {
            after.uv()[change.y * after.uv_stride + change.x] ^= 1;
        } else {
            after.y()[change.y * after.y_stride + change.x] ^= 1;
        }
        EXPECT_EQ(changed_area(before, after), change.expected) << change.what;
    }
}

TEST(PictureChange, SeveralChangesGiveTheRectangleAroundThemAndNoChangeNone) {
    const Nv12Image before = grey(640, 360);
    Nv12Image after;
    after.copy_from(before);
    EXPECT_TRUE(changed_area(before, after).empty());

    // A caret's blink (2 x 18) and, far from it, one changed chroma sample.
    for (uint32_t y = 100; y < 118; ++y) {
        after.y()[y * after.y_stride + 301] = 20;
        after.y()[y * after.y_stride + 302] = 20;
    }
    EXPECT_EQ(changed_area(before, after), (PictureArea{300, 100, 4, 18}));
    after.uv()[150 * after.uv_stride + 2 * 10] = 90;
    EXPECT_EQ(changed_area(before, after), (PictureArea{20, 100, 284, 202}));
}

TEST(PictureChange, APictureOfAnotherSizeChangesWhole) {
    const Nv12Image before = grey(640, 360);
    const Nv12Image after = grey(640, 362);
    EXPECT_EQ(changed_area(before, after), (PictureArea{0, 0, 640, 362}));
}

TEST(PictureChange, ScreenImagesGiveWholePixels) {
    BgraImage before;
    before.resize(1920, 1080);
    std::memset(before.buffer.data(), 0x30, before.stride * 1080);
    BgraImage after;
    after.copy_from(before);
    EXPECT_TRUE(changed_area(before, after).empty());
    // A caret's blink: 2 x 18 pixels, one channel of each.
    for (uint32_t y = 400; y < 418; ++y) {
        after.pixel(4, y)[1] = 0xff;
        after.pixel(5, y)[1] = 0xff;
    }
    EXPECT_EQ(changed_area(before, after), (PictureArea{4, 400, 2, 18}));
    after.pixel(1919, 1079)[2] = 0;
    EXPECT_EQ(changed_area(before, after), (PictureArea{4, 400, 1916, 680}));
    // A row below the first changed ones, changed further left than they are.
    after.pixel(0, 700)[0] = 0;
    EXPECT_EQ(changed_area(before, after), (PictureArea{0, 400, 1920, 680}));
    // Looked at only where the screen was drawn on: the caret alone, in the picture's pixels.
    EXPECT_EQ(changed_area(before, after, {0, 390, 100, 40}), (PictureArea{4, 400, 2, 18}));
    EXPECT_TRUE(changed_area(before, after, {100, 0, 200, 200}).empty());
    EXPECT_EQ(changed_area(before, after, {1900, 1070, 500, 500}), (PictureArea{1919, 1079, 1, 1}));
}

TEST(PictureChange, UniteHoldsBothAndIgnoresEmptyAreas) {
    EXPECT_EQ(unite({}, {4, 6, 2, 2}), (PictureArea{4, 6, 2, 2}));
    EXPECT_EQ(unite({4, 6, 2, 2}, {}), (PictureArea{4, 6, 2, 2}));
    EXPECT_EQ(unite({4, 6, 2, 2}, {10, 0, 2, 2}), (PictureArea{4, 0, 8, 8}));
}

}  // namespace
}  // namespace quorvane::os
