#include "support/x11/text_window.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "os/font_files.h"
#include "os/x11/x_connection.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

namespace quorvane::test {
namespace {

constexpr uint32_t kDesktop = 0x2e5f8a;
constexpr uint32_t kTitleBar = 0x3c3f44;
constexpr uint32_t kPaper = 0xffffff;
// A single grey level, unlike the 0xRRGGBB colours above: draw_line writes it to all three
// channels.
constexpr uint8_t kInk = 0x20;
constexpr float kTextPixels = 15;
constexpr int kLineHeight = TextWindow::kLineHeight;

const char* const kWords[] = {
    "удалённый", "рабочий",  "стол",    "подключение", "пароль", "экран",  "кадр",
    "the",       "quick",    "brown",   "fox",         "jumps",  "over",   "lazy",
    "dog",       "Quorvane", "монитор", "буфер",       "обмена", "звук",   "клавиатура",
    "window",    "settings", "и",       "в",           "на",     "12:45",  "2026",
    "файл.txt",  "(копия)",  "—",       "Настройки",   "ID",     "сервер", "мышь"};

// A linear congruential step that wraps at 32 bits. The low 8 bits are dropped because they repeat
// with short periods in such a generator, which leaves values below 2^24. The caller owns the
// state, so equal seeds give equal sequences.
uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Draws `text` dark on the white pixels of `pixels` (0xRRGGBB, `width` wide) with its
// baseline at `baseline`, blending by the glyphs' coverage; returns the pen's end.
float draw_line(const stbtt_fontinfo& font, float scale, std::vector<uint32_t>& pixels, int width,
                int height, float pen, int baseline, const std::string& text) {
    for (std::string_view rest = text; !rest.empty();) {
        size_t length = 0;
        // Where the decoder yields no character, a question mark is drawn in its place.
        const int point = static_cast<int>(decode_utf8_char(rest, length).value_or(U'?'));
        rest.remove_prefix(length);
        int advance = 0;
        int bearing = 0;
        stbtt_GetCodepointHMetrics(&font, point, &advance, &bearing);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // The box is relative to the pen on the baseline with y growing downwards, so y0 is
        // negative for a glyph that rises above the baseline. A space has an empty box: nothing is
        // drawn, but the pen still moves on.
        stbtt_GetCodepointBitmapBox(&font, point, scale, scale, &x0, &y0, &x1, &y1);
        const int glyph_width = x1 - x0;
        const int glyph_height = y1 - y0;
        if (glyph_width > 0 && glyph_height > 0) {
            std::vector<unsigned char> coverage(size_t(glyph_width) * size_t(glyph_height));
            stbtt_MakeCodepointBitmap(&font, coverage.data(), glyph_width, glyph_height,
                                      glyph_width, scale, scale, point);
            // Only the drawing position is cut to a whole pixel. The pen keeps its fraction, so
            // rounding does not add up along the line.
            const int left = static_cast<int>(pen) + x0;
            for (int gy = 0; gy < glyph_height; ++gy) {
                const int py = baseline + y0 + gy;
                for (int gx = 0; gx < glyph_width; ++gx) {
                    const int px = left + gx;
                    // Clips pixel by pixel, so text may run over any edge of the buffer without
                    // writing outside it.
                    if (px < 0 || py < 0 || px >= width || py >= height) {
                        continue;
                    }
                    const int a = coverage[size_t(gy) * size_t(glyph_width) + size_t(gx)];
                    // Coverage 0 gives 255 (white), 255 gives 32 (kInk), and 128 gives (255 * 127
                    // + 32 * 128) / 255 = 143.
                    const int v = (255 * (255 - a) + kInk * a) / 255;
                    auto& pixel = pixels[size_t(py) * size_t(width) + size_t(px)];
                    // Keeps the darker of old and new, so that a glyph whose box overlaps its
                    // neighbour does not lighten ink already there. Only the lowest byte is read
                    // and the result is written as grey, which suits white paper but would lose a
                    // coloured ground.
                    const int old = static_cast<int>(pixel & 0xff);
                    const auto mixed = static_cast<uint32_t>(std::min(old, v));
                    pixel = mixed << 16 | mixed << 8 | mixed;
                }
            }
        }
        // The advance comes in unscaled font units, hence the factor.
        pen += float(advance) * scale;
    }
    return pen;
}

// Height of the title bar in rows; the text starts below it.
constexpr int kTitle = 28;

// Draws page line `line` with its baseline at `baseline`: the same words every time.
void draw_page_line(const stbtt_fontinfo& font, float scale, std::vector<uint32_t>& pixels,
                    int width, int height, int baseline, uint32_t line) {
    uint32_t random = 7 + line * 7919u;
    float pen = 12;
    // Lines end raggedly, between 50 and 97 hundredths of the width: 400 to 776 pixels in a window
    // of 800. The last word starts before this point and may run past it.
    const float end = float(width) * (0.5f + float(next_random(random) % 48) / 100.0f);
    while (pen < end) {
        const std::string word = kWords[next_random(random) % std::size(kWords)];
        pen = draw_line(font, scale, pixels, width, height, pen, baseline, word + " ");
    }
}

}  // namespace

// The font info points into the bytes of the file instead of copying them, so both live and die
// together here.
struct TextWindow::Font {
    std::vector<unsigned char> file;
    stbtt_fontinfo info{};
    float scale = 0;
};

TextWindow::TextWindow(const std::string& display, ScreenRect rect) : rect_(rect) {
    std::ifstream in(os::kSansFontPath, std::ios::binary);
    auto font = std::make_unique<Font>();
    font->file.assign(std::istreambuf_iterator<char>(in), {});
    if (font->file.empty() ||
        stbtt_InitFont(&font->info, font->file.data(),
                       stbtt_GetFontOffsetForIndex(font->file.data(), 0)) == 0) {
        // Leaves font_ and connection_ null, which ok() reports as failure.
        return;
    }
    font->scale = stbtt_ScaleForPixelHeight(&font->info, kTextPixels);
    connection_ = os::open_x_connection(display.c_str(), nullptr);
    xcb_connection_t* c = connection_.get();
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        return;
    }
    // Set only now that the connection works too, so the drawing methods need to test nothing but
    // font_.
    font_ = std::move(font);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = screen->root;
    // An image put on the root window must have its depth. The buffers hold four bytes per pixel,
    // so the server's format for this depth has to be 32 bits wide.
    depth_ = screen->root_depth;
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, root_, XCB_GC_FOREGROUND, &kDesktop);
    const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(c, root_, gc_, 1, &all);
    show_from(0);
}

TextWindow::~TextWindow() = default;

bool TextWindow::ok() const {
    // A connection error stays set in xcb once it has happened, so a connection lost in an earlier
    // call still shows here.
    return font_ && connection_ && xcb_connection_has_error(connection_.get()) == 0;
}

bool TextWindow::show_from(uint32_t first) {
    if (!font_) {
        return false;
    }
    const int width = rect_.width;
    const int height = rect_.height;
    std::vector<uint32_t> pixels(size_t(width) * size_t(height), kPaper);
    // The buffer must have at least kTitle rows, as this fill does not look at the height.
    std::fill_n(pixels.begin(), size_t(width) * kTitle, kTitleBar);
    uint32_t line = first;
    // Baselines lie at 48, 67, 86 and so on, with 4 rows kept free below for descenders; a height
    // of 100 holds three lines. As the step is exactly kLineHeight, raising `first` by one moves
    // the same text up by 19 rows, like a real scroll.
    for (int baseline = kTitle + 20; baseline + 4 < height; baseline += kLineHeight) {
        draw_page_line(font_->info, font_->scale, pixels, width, height, baseline, line++);
    }
    put({0, 0, rect_.width, rect_.height}, pixels);
    return synced();
}

bool TextWindow::write(ScreenRect box, const std::string& text) {
    if (!font_) {
        return false;
    }
    std::vector<uint32_t> pixels(size_t(box.width) * size_t(box.height), kPaper);
    // Starts one pixel in, with the baseline three quarters down: row 15 in a box 20 high. Text
    // too long for the box is cut off at its edge.
    draw_line(font_->info, font_->scale, pixels, box.width, box.height, 1,
              box.height - box.height / 4, text);
    put(box, pixels);
    return synced();
}

bool TextWindow::fill(ScreenRect box, uint32_t rgb) {
    // No font is needed to fill a box; the test stands for a working connection.
    if (!font_) {
        return false;
    }
    put(box, std::vector<uint32_t>(size_t(box.width) * size_t(box.height), rgb));
    return synced();
}

void TextWindow::put(ScreenRect box, const std::vector<uint32_t>& pixels) {
    xcb_connection_t* c = connection_.get();
    // A few rows per request: a request without BIG-REQUESTS holds at most 256 KiB.
    const int rows = std::max(1, 200000 / (box.width * 4));
    // Sends the buffer in strips from the top. At a width of 800 a row takes 3200 bytes, so a
    // strip has 62 rows (198400 bytes) and the last one what is left. The width must not be zero,
    // since the strip height is found by dividing by it.
    for (int top = 0; top < box.height; top += rows) {
        const int count = std::min(rows, box.height - top);
        // Box coordinates count from the window's corner, so rect_'s position is added to reach
        // the root window's.
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, box.width,
                      static_cast<uint16_t>(count), static_cast<int16_t>(rect_.x + box.x),
                      static_cast<int16_t>(rect_.y + box.y + top), 0, depth_,
                      static_cast<uint32_t>(box.width * count * 4),
                      reinterpret_cast<const uint8_t*>(pixels.data() + size_t(top) * box.width));
    }
}

// A round trip: everything drawn before is on screen when this returns.
bool TextWindow::synced() {
    xcb_connection_t* c = connection_.get();
    // The server handles one connection's requests in order, so a reply to this cheap request
    // shows that the earlier ones were processed. The reply itself is unused, and freeing a null
    // one does no harm.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return xcb_connection_has_error(c) == 0;
}

bool draw_text_window(const std::string& display, ScreenRect rect) {
    // The temporary object closes its connection here, yet the picture stays, because it was
    // painted on the root window and not in a window belonging to that connection.
    return TextWindow(display, rect).ok();
}

os::BgraImage read_screen(const std::string& display) {
    os::BgraImage image;
    const auto connection = os::open_x_connection(display.c_str(), nullptr);
    xcb_connection_t* c = connection.get();
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        return image;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t width = screen->width_in_pixels;
    const uint16_t height = screen->height_in_pixels;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, width, height, ~0u),
            nullptr),
        &std::free);
    // Demands four bytes per pixel, so a screen with a smaller pixel format gives the empty image
    // instead of a read past the reply's end.
    if (!reply || xcb_get_image_data_length(reply.get()) < width * height * 4) {
        return image;
    }
    image.resize(width, height);
    const uint8_t* data = xcb_get_image_data(reply.get());
    for (uint32_t y = 0; y < height; ++y) {
        // Rows arrive packed, width * 4 bytes apart. Going through image.row keeps the copy
        // independent of how the image spaces its own rows.
        std::memcpy(image.row(y), data + size_t(y) * width * 4, size_t(width) * 4);
    }
    return image;
}

}  // namespace quorvane::test
