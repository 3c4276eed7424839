// The desktop's clipboard as the plain-text sync sees it: a number that changes with every
// new content, the current text, and writing a text. Every call returns at once or after a
// short bounded wait: talking to the program that holds the clipboard happens elsewhere, so
// a stuck program can never freeze the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

// What one look at the clipboard found.
struct ClipboardText {
    enum class State {
        // Cannot be told now (another program holds the clipboard, its owner has not answered
        // yet, the display is gone); a later look tries again.
        Unreadable,
        // The clipboard holds no text (it is empty, or holds only something else).
        NoText,
        Text,
    };
    State state = State::Unreadable;
    // UTF-8, for `Text`; bytes that were not valid UTF-8 on the clipboard are U+FFFD here.
    std::string text;
};

// What one look found of everything the clipboard may hold, in the order a look prefers:
// files over a picture over text.
struct ClipboardRead {
    enum class State {
        // As for `ClipboardText`.
        Unreadable,
        // Nothing we can read: empty, or only forms we do not take.
        Empty,
        Text,
        // `bytes` as the owner gave them, not checked: every picture is decoded before use.
        Png,
        // A BMP file in `bytes`, from an owner that offers no PNG; not checked either.
        Bmp,
        // A picture larger than any we send: more than 32 MiB of PNG, or a BMP file too long
        // for 16 megapixels. Its bytes are not kept.
        PngTooLarge,
        BmpTooLarge,
        // Local absolute paths, in the owner's order.
        Files,
    };
    State state = State::Unreadable;
    std::string text;
    // For a picture: whether the owner offered text beside it, in `text`.
    bool text_beside = false;
    std::vector<uint8_t> bytes;
    std::vector<std::filesystem::path> files;
};

class SystemClipboard {
  public:
    virtual ~SystemClipboard() = default;
    // Changes whenever the clipboard gets new content, from any program, this one included;
    // never 0. As cheap as an atomic load.
    virtual uint32_t sequence_number() const = 0;
    // The clipboard's current content as text.
    virtual ClipboardText read_text() = 0;
    // Makes `text` (UTF-8) the clipboard's content; gives the sequence number that the write
    // itself produced, or an error when the clipboard cannot be written now.
    virtual Result<uint32_t> write_text(std::string text) = 0;

    // The rich clipboard. A clipboard that holds only text reads its text and refuses the
    // rest.
    virtual ClipboardRead read() {
        ClipboardText text = read_text();
        ClipboardRead out;
        out.state = text.state == ClipboardText::State::Text     ? ClipboardRead::State::Text
                    : text.state == ClipboardText::State::NoText ? ClipboardRead::State::Empty
                                                                 : ClipboardRead::State::Unreadable;
        out.text = std::move(text.text);
        return out;
    }
    // Offers a PNG file (already checked) as image/png.
    virtual Result<uint32_t> write_png(std::vector<uint8_t> png) {
        (void)png;
        return fail("этот буфер обмена не принимает картинки", ErrorKind::Unsupported);
    }
    // Offers local files and folders so that file managers paste them as a copy.
    virtual Result<uint32_t> write_files(std::vector<std::filesystem::path> files) {
        (void)files;
        return fail("этот буфер обмена не принимает файлы", ErrorKind::Unsupported);
    }
};

// Gives the clipboard a session uses, made on first use; null when there is none.
using ClipboardSource = std::function<SystemClipboard*()>;

}  // namespace quorvane::os
