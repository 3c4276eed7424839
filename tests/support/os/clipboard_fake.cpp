/*
 * Keeps one clipboard's content in memory, with a number that rises on each change so that callers
 * can notice it. Text, picture and files replace one another, except that a text may lie beside a
 * picture. The write functions stand for the program under test: they fail while the clipboard is
 * held and are counted. The copy functions stand for other programs: they ignore the hold and are
 * not counted. Each access takes the same mutex.
 */
#include "support/os/clipboard_fake.h"

#include "os/clipboard_image.h"

namespace quorvane::os {

uint32_t FakeClipboard::sequence_number() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

// The read is counted before the hold is checked, so failed attempts show in reads() too. A held
// clipboard yields a default-built result, which differs from NoText, the answer when only files,
// a picture or nothing is there.
ClipboardText FakeClipboard::read_text() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (held_) {
        return {};
    }
    if (!text_) {
        return {ClipboardText::State::NoText, {}};
    }
    return {ClipboardText::State::Text, *text_};
}

// Returns the new sequence number, by which a caller can tell its own write from a later change. A
// refused write leaves content, counter and number as they were.
Result<uint32_t> FakeClipboard::write_text(std::string text) {
    std::lock_guard lock(mutex_);
    if (held_) {
        return fail("буфер обмена занят другой программой");
    }
    png_.reset();
    files_.reset();
    text_ = std::move(text);
    ++writes_;
    return ++sequence_;
}

ClipboardRead FakeClipboard::read() {
    std::lock_guard lock(mutex_);
    ++reads_;
    ClipboardRead out;
    if (held_) {
        return out;
    }
    // Files win over a picture and a picture over text, so a text beside a picture is reported as
    // an extra and not as the state.
    if (files_) {
        out.state = ClipboardRead::State::Files;
        out.files = *files_;
    } else if (png_) {
        out.state = png_is_bmp_ ? ClipboardRead::State::Bmp : ClipboardRead::State::Png;
        out.bytes = *png_;
        // A PNG of exactly kMaxPngBytes still passes; one byte more drops the bytes but keeps the
        // text beside it. A BMP has no limit here.
        if (!png_is_bmp_ && png_->size() > kMaxPngBytes) {
            out.state = ClipboardRead::State::PngTooLarge;
            out.bytes.clear();
        }
        if (text_) {
            out.text_beside = true;
            out.text = *text_;
        }
    } else if (text_) {
        out.state = ClipboardRead::State::Text;
        out.text = *text_;
    } else {
        out.state = ClipboardRead::State::Empty;
    }
    return out;
}

Result<uint32_t> FakeClipboard::write_png(std::vector<uint8_t> png) {
    std::lock_guard lock(mutex_);
    if (held_) {
        return fail("буфер обмена занят другой программой");
    }
    text_.reset();
    files_.reset();
    png_ = std::move(png);
    png_is_bmp_ = false;
    ++writes_;
    return ++sequence_;
}

Result<uint32_t> FakeClipboard::write_files(std::vector<std::filesystem::path> files) {
    std::lock_guard lock(mutex_);
    if (held_) {
        return fail("буфер обмена занят другой программой");
    }
    text_.reset();
    png_.reset();
    files_ = std::move(files);
    ++writes_;
    return ++sequence_;
}

void FakeClipboard::copy_png(std::vector<uint8_t> png) {
    std::lock_guard lock(mutex_);
    text_.reset();
    files_.reset();
    png_ = std::move(png);
    png_is_bmp_ = false;
    ++sequence_;
}

// The text goes in second because copy_png clears it. The sequence number rises once for both.
void FakeClipboard::copy_png_beside_text(std::vector<uint8_t> png, std::string text) {
    copy_png(std::move(png));
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

// The flag is set second because copy_png resets it to false.
void FakeClipboard::copy_bmp(std::vector<uint8_t> bmp) {
    copy_png(std::move(bmp));
    std::lock_guard lock(mutex_);
    png_is_bmp_ = true;
}

void FakeClipboard::copy_files(std::vector<std::filesystem::path> files) {
    std::lock_guard lock(mutex_);
    text_.reset();
    png_.reset();
    files_ = std::move(files);
    ++sequence_;
}

void FakeClipboard::copy_text(std::string text) {
    std::lock_guard lock(mutex_);
    png_.reset();
    files_.reset();
    text_ = std::move(text);
    ++sequence_;
}

// All content is dropped while the number still rises, so a reader sees a change and then finds
// the clipboard empty.
void FakeClipboard::copy_picture() {
    std::lock_guard lock(mutex_);
    text_.reset();
    png_.reset();
    files_.reset();
    ++sequence_;
}

void FakeClipboard::touch() {
    std::lock_guard lock(mutex_);
    ++sequence_;
}

// Holding or letting go changes neither the content nor the sequence number.
void FakeClipboard::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::optional<std::vector<uint8_t>> FakeClipboard::png() const {
    std::lock_guard lock(mutex_);
    return png_;
}

std::optional<std::vector<std::filesystem::path>> FakeClipboard::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

int FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int FakeClipboard::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace quorvane::os
