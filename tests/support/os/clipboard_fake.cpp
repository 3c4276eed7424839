#include "support/os/clipboard_fake.h"

namespace quorvane::os {

uint32_t FakeClipboard::sequence_number() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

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

Result<uint32_t> FakeClipboard::write_text(std::string text) {
    std::lock_guard lock(mutex_);
    if (held_) {
        return fail("буфер обмена занят другой программой");
    }
    text_ = std::move(text);
    ++writes_;
    return ++sequence_;
}

void FakeClipboard::copy_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++sequence_;
}

void FakeClipboard::copy_picture() {
    std::lock_guard lock(mutex_);
    text_.reset();
    ++sequence_;
}

void FakeClipboard::touch() {
    std::lock_guard lock(mutex_);
    ++sequence_;
}

void FakeClipboard::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard lock(mutex_);
    return text_;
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
