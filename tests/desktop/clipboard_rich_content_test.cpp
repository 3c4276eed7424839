#include "desktop/clipboard/rich_content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "deep_colour_png.h"
#include "desktop/clipboard/send_transfer.h"
#include "os/png/png_codec.h"
#include "support/os/clipboard_fake.h"
#include "support/temp_dir.h"

namespace quorvane::clipboard {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> png_of(uint32_t width, uint32_t height) {
    os::RgbaPicture picture{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        picture.pixels[i] = static_cast<uint8_t>(i % 253);
    }
    return os::encode_png(picture).value();
}

std::string read_error(os::FakeClipboard& clipboard) {
    auto read = read_clipboard(clipboard);
    return read ? std::string("ok") : read.error().full();
}

TEST(RichClipboardContent, ReadsEachKindWithinItsLimits) {
    os::FakeClipboard clipboard;
    clipboard.copy_text(std::string(kRichTextLimit, 'a'));
    EXPECT_EQ(read_error(clipboard), "ok");
    clipboard.copy_text(std::string(kRichTextLimit - 1, 'a') + "ж");  // 262,145 bytes
    EXPECT_EQ(read_error(clipboard), "Текст больше 256 КиБ");

    clipboard.copy_files(std::vector<fs::path>(kClipboardFileLimit, "/a"));
    EXPECT_EQ(read_error(clipboard), "ok");
    clipboard.copy_files(std::vector<fs::path>(kClipboardFileLimit + 1, "/a"));
    EXPECT_EQ(read_error(clipboard), "Слишком много файлов");
    clipboard.copy_files({"/" + std::string(kClipboardPathLimit, 'p')});
    EXPECT_EQ(read_error(clipboard), "Слишком длинный путь");

    // A picture is decoded and encoded again; one that is too large is refused, one that is
    // not a picture at all counts as empty.
    const auto png = png_of(3, 2);
    clipboard.copy_png(png);
    auto picture = read_clipboard(clipboard).value();
    ASSERT_TRUE(picture);
    const auto& read_png = std::get<content::Png>(*picture).bytes;
    EXPECT_EQ(os::check_png(read_png).value(), os::check_png(png).value());
    clipboard.copy_png({'n', 'o', 't'});
    EXPECT_EQ(read_clipboard(clipboard).value(), ClipboardContent{content::Empty{}});

    // From an owner that offers only a BMP file, the picture travels as PNG; the pixel
    // limit holds from the BMP's header.
    const std::vector<uint8_t> bmp = {
        'B', 'M', 70, 0, 0, 0, 0, 0, 0,    0,    54,   0,    0,  0,          // file header
        40,  0,   0,  0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1,  0,  32, 0,  // 1 x 2, from the top
        0,   0,   0,  0, 0, 0, 0, 0, 0,    0,    0,    0,    0,  0,  0,  0,
        0,   0,   0,  0, 0, 0, 0, 0, 30,   20,   10,   255,  60, 50, 40, 128};  // two pixels, BGRA
    clipboard.copy_bmp(bmp);
    picture = read_clipboard(clipboard).value();
    ASSERT_TRUE(picture);
    EXPECT_EQ(os::check_png(std::get<content::Png>(*picture).bytes).value(),
              (os::RgbaPicture{1, 2, {10, 20, 30, 255, 40, 50, 60, 128}}));
    auto too_many = bmp;
    too_many[22] = 0xFF, too_many[23] = 0xEF;  // 1 x 4097 ...
    too_many[18] = 0x00, too_many[19] = 0x10;  // ... 4096 x 4097
    clipboard.copy_bmp(too_many);
    EXPECT_EQ(read_error(clipboard), "Картинка больше 16 мегапикселей");
    clipboard.copy_bmp({'B', 'M'});
    EXPECT_EQ(read_clipboard(clipboard).value(), ClipboardContent{content::Empty{}});

    clipboard.copy_picture();
    EXPECT_EQ(read_clipboard(clipboard).value(), ClipboardContent{content::Empty{}});
    clipboard.hold(true);
    EXPECT_EQ(read_clipboard(clipboard).value(), std::nullopt);
}

// The user's own pictures are read as the desktop hands them over, whatever their depth or
// size, and held to the pixel limit; the limits for a peer's pictures hold for what is sent.
TEST(RichClipboardContent, OwnPicturesMeetThePixelLimitThenWhatIsSent) {
    os::FakeClipboard clipboard;
    // 5000 × 4000 at 8 bits is 80,000,000 bytes decoded: the pixels are what it is refused for.
    os::RgbaPicture large{5000, 4000, std::vector<uint8_t>(size_t{5000} * 4000 * 4, 0x5a)};
    clipboard.copy_png(os::encode_png(large).value());
    EXPECT_EQ(read_error(clipboard), "Картинка больше 16 мегапикселей");
    large = {};

    // 3000 × 3000 at 16 bits (72,000,000 bytes decoded) is read and sent at 8 bits.
    clipboard.copy_png(test::rgba16_png(3000, 3000));
    auto deep = read_clipboard(clipboard).value();
    ASSERT_TRUE(deep);
    const auto& sent_png = std::get<content::Png>(*deep).bytes;
    EXPECT_TRUE(os::check_png(sent_png).value() == test::rgba16_png_at_8_bits(3000, 3000));
    EXPECT_TRUE(prepare_outgoing(*deep));

    // A side above 8192 is read, but not sent: a peer would refuse it.
    clipboard.copy_png(png_of(8193, 1));
    auto wide = read_clipboard(clipboard).value();
    ASSERT_TRUE(wide);
    EXPECT_EQ(prepare_outgoing(*wide).error().full(), "Image size exceeds limit");
}

// A picture that does not decode is as good as none: the text offered beside it goes in its
// place. A picture too large to read fails with its limit's text, text beside it or not.
TEST(RichClipboardContent, PictureBesideTextFallsBackToTheTextOnlyWhenItDoesNotDecode) {
    os::FakeClipboard clipboard;
    clipboard.copy_png_beside_text({0x89, 'P', 'N', 'G', 1, 2, 3}, "https://example.org/a.png");
    EXPECT_EQ(read_clipboard(clipboard).value(),
              ClipboardContent{content::Text{"https://example.org/a.png"}});
    clipboard.copy_png_beside_text({'n', 'o', 't'}, std::string(kRichTextLimit + 1, 't'));
    EXPECT_EQ(read_error(clipboard), "Текст больше 256 КиБ");

    const auto png = png_of(2, 2);
    clipboard.copy_png_beside_text(png, "рядом");
    auto read = read_clipboard(clipboard).value();
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::holds_alternative<content::Png>(*read)) << "a picture that decodes wins";

    std::vector<uint8_t> huge(os::kMaxPngBytes + 1, 0);
    std::copy(png.begin(), png.end(), huge.begin());
    clipboard.copy_png_beside_text(huge, "рядом");
    EXPECT_EQ(read_error(clipboard), "Картинка больше 32 МиБ");
}

TEST(RichClipboardContent, WritesCheckPicturesFirst) {
    os::FakeClipboard clipboard;
    const auto png = png_of(4, 4);
    ASSERT_TRUE(write_clipboard(clipboard, content::Png{png}));
    EXPECT_EQ(clipboard.png(), png);
    EXPECT_FALSE(write_clipboard(clipboard, content::Png{{1, 2, 3}}));
    EXPECT_EQ(clipboard.png(), png);
    ASSERT_TRUE(write_clipboard(clipboard, content::Files{{"/x", "/y"}}));
    EXPECT_EQ(clipboard.files(), (std::vector<fs::path>{"/x", "/y"}));
    ASSERT_TRUE(write_clipboard(clipboard, content::Text{"т"}));
    EXPECT_EQ(clipboard.text(), "т");
}

TEST(RichClipboardContent, FingerprintsTellKindsAndTouchedFilesApart) {
    EXPECT_NE(clipboard_fingerprint(content::Text{"abc"}),
              clipboard_fingerprint(content::Png{{'a', 'b', 'c'}}));
    EXPECT_EQ(clipboard_fingerprint(content::Text{"abc"}),
              clipboard_fingerprint(content::Text{"abc"}));
    EXPECT_NE(clipboard_fingerprint(content::Empty{}), clipboard_fingerprint(content::Text{""}));

    test::TempDir dir;
    fs::create_directory(dir.path() / "x");
    std::ofstream(dir.path() / "x/inner.txt") << "one";
    const content::Files files{{dir.path() / "x"}};
    const auto before = clipboard_fingerprint(files);
    EXPECT_EQ(clipboard_fingerprint(files), before);

    // Same paths, but a file inside the copied folder was touched.
    const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "x/inner.txt").c_str(), times, 0), 0);
    const auto touched = clipboard_fingerprint(files);
    EXPECT_NE(touched, before);
    std::ofstream(dir.path() / "x/inner.txt") << "longer content";
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "x/inner.txt").c_str(), times, 0), 0);
    EXPECT_NE(clipboard_fingerprint(files), touched);

    // A date before 1970 still hashes the size.
    const timespec old_times[2] = {{0, UTIME_OMIT}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "x/inner.txt").c_str(), old_times, 0), 0);
    EXPECT_NE(clipboard_fingerprint(files), touched);
}

}  // namespace
}  // namespace quorvane::clipboard
