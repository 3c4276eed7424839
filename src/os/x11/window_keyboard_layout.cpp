/*
 * Answers what text a key types under the keyboard layout of an X display. Opening reads the
 * server's whole core keyboard mapping once and closes the connection, so a layout object is a
 * snapshot that does not follow later changes. A lookup goes from scan code to keycode, to that
 * keycode's row of key symbols, to the column chosen by group, AltGr, Shift and Caps Lock, and
 * then to UTF-16.
 */
#include "os/x11/window_keyboard_layout.h"

#include <xcb/xcb.h>

#include <vector>

#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

// Key symbols 0x6C0 to 0x6FF: the Russian letters in KOI8 order, small then capital.
constexpr char16_t kCyrillicLetters[] =
    u"юабцдефгхийклмнопярстужвьызшэщчъЮАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЫЗШЭЩЧЪ";
// Indexes the table above: 0x6C1 is its second letter, а, and 0x6E1, 32 further on, is А. Ё is not
// in that row and has its own two symbols.
constexpr uint32_t kCyrillicFirst = 0x6C0;
constexpr uint32_t kCyrillicSmallIo = 0x6A3;
constexpr uint32_t kCyrillicCapitalIo = 0x6B3;
// The dead accent key symbols.
constexpr uint32_t kDeadFirst = 0xFE50;
constexpr uint32_t kDeadLast = 0xFE93;

// The two holes are × (0xD7) and ÷ (0xF7), which sit among the Latin-1 letters. Digits are not
// covered, so Caps Lock leaves them alone.
bool is_cased_letter(char32_t code_point) {
    // The letters whose Caps Lock form differs: Latin and Cyrillic.
    return (code_point >= U'a' && code_point <= U'z') ||
           (code_point >= U'A' && code_point <= U'Z') ||
           (code_point >= 0xC0 && code_point <= 0xFF && code_point != 0xD7 && code_point != 0xF7) ||
           (code_point >= 0x400 && code_point <= 0x4FF);
}

// U+1F600 minus 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00. The input must be no
// surrogate and at most 0x10FFFF, as `code_point_of_keysym` ensures.
void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
        return;
    }
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

class XKeyboardLayout final : public KeyboardLayout {
  public:
    XKeyboardLayout(uint8_t first_keycode, uint8_t per_keycode, std::vector<uint32_t> keysyms)
        : first_keycode_(first_keycode), per_keycode_(per_keycode), keysyms_(std::move(keysyms)) {}

    bool has_key(ScanCode scan) override { return !symbols_of(scan).empty(); }

    // Three outcomes beside text: no symbols, or a symbol without a character, gives empty units;
    // a dead accent gives only the flag.
    LayoutOutput translate(ScanCode scan, const LayoutModifiers& modifiers) override {
        std::vector<uint32_t> symbols = symbols_of(scan);
        LayoutOutput out;
        if (symbols.empty()) {
            return out;
        }
        // Rows come without their trailing zeros, so a column past the end reads as "no symbol".
        auto column = [&](size_t index) -> uint32_t {
            return index < symbols.size() ? symbols[index] : 0;
        };
        size_t base = first_column(modifiers.group, modifiers.altgr);
        // A key without symbols in that group types what it types in the first one, as the
        // X server wraps groups a key does not have.
        if (column(base) == 0 && column(base + 1) == 0) {
            base = first_column(0, modifiers.altgr);
        }
        uint32_t plain = column(base);
        // A key with a single symbol types it with Shift too.
        uint32_t shifted = column(base + 1) != 0 ? column(base + 1) : plain;
        bool shift = modifiers.shift;
        // Caps Lock turns Shift around rather than adding to it: on the a key it gives A, and
        // together with Shift a again.
        if (modifiers.caps_lock && is_cased_letter(code_point_of_keysym(plain)) &&
            plain != shifted) {
            shift = !shift;
        }
        uint32_t keysym = shift ? shifted : plain;
        if (keysym >= kDeadFirst && keysym <= kDeadLast) {
            out.dead = true;
            return out;
        }
        if (char32_t code_point = code_point_of_keysym(keysym); code_point != 0) {
            append_utf16(out.units, code_point);
        }
        return out;
    }

  private:
    // Where a group's symbols stand in the core keyboard mapping: the first two groups
    // without and with Shift in columns 0 to 3, their third and fourth levels (AltGr) in 4 to
    // 7, then four columns for each further group.
    static size_t first_column(uint8_t group, bool altgr) {
        if (group < 2) {
            // The second group (1) with AltGr starts at 1 * 2 + 4 = 6; the third (2) starts at 8,
            // or at 10 with AltGr.
            return size_t{group} * 2 + (altgr ? 4 : 0);
        }
        return 8 + (size_t{group} - 2) * 4 + (altgr ? 2 : 0);
    }

    std::vector<uint32_t> symbols_of(ScanCode scan) const {
        std::optional<uint8_t> keycode = x_keycode_for_scancode(scan);
        if (!keycode || *keycode < first_keycode_) {
            return {};
        }
        // With first keycode 8 and 7 symbols a key, keycode 38 has its row at 30 * 7 = 210. The
        // check above keeps the subtraction from wrapping.
        size_t offset = size_t{static_cast<uint8_t>(*keycode - first_keycode_)} * per_keycode_;
        if (offset + per_keycode_ > keysyms_.size()) {
            return {};
        }
        std::vector<uint32_t> symbols(
            keysyms_.begin() + static_cast<ptrdiff_t>(offset),
            keysyms_.begin() + static_cast<ptrdiff_t>(offset) + per_keycode_);
        // A key whose row is all zeros ends up empty, which is how `has_key` tells that it is
        // unmapped.
        while (!symbols.empty() && symbols.back() == 0) {
            symbols.pop_back();
        }
        return symbols;
    }

    uint8_t first_keycode_;
    uint8_t per_keycode_;
    std::vector<uint32_t> keysyms_;
};

}  // namespace

// 0 means that the symbol types no character, as for Return (0xFF0D).
char32_t code_point_of_keysym(uint32_t keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
        return keysym;
    }
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
        // Such symbols are a code point plus 0x01000000: 0x010020AC is U+20AC, €. Surrogates are
        // no characters and would leave half a pair in the UTF-16 output.
        char32_t code_point = keysym & 0x00FFFFFF;
        bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
        return surrogate ? 0 : code_point;
    }
    if (keysym >= kCyrillicFirst && keysym < kCyrillicFirst + 64) {
        return kCyrillicLetters[keysym - kCyrillicFirst];
    }
    if (keysym == kCyrillicSmallIo) {
        return U'ё';
    }
    if (keysym == kCyrillicCapitalIo) {
        return U'Ё';
    }
    return 0;
}

Result<std::unique_ptr<KeyboardLayout>> open_x_keyboard_layout(const std::string& display) {
    XcbConnectionPtr connection = QV_TRY(connect_x_display(display, nullptr));
    xcb_connection_t* c = connection.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    uint8_t first = setup->min_keycode;
    // Fits in 8 bits because X keycodes start at 8 or above: 8 to 255 makes 248.
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr));
    if (!mapping) {
        return fail(x_request_error(c, "GetKeyboardMapping", nullptr));
    }
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    // Copied out, since the symbols lie inside the reply and go with it.
    std::vector<uint32_t> keysyms(symbols, symbols + length);
    return std::unique_ptr<KeyboardLayout>(
        new XKeyboardLayout(first, mapping->keysyms_per_keycode, std::move(keysyms)));
}

}  // namespace quorvane::os
