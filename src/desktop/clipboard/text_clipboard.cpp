/*
 * Compares the clipboard with what the session last saw or wrote, and hands out a text only when
 * both the sequence number and the text are new. Polls and writes from the peer share the
 * TextClipboard state, which is how a peer's text is recognised as already known.
 */
#include "desktop/clipboard/text_clipboard.h"

#include "common/log.h"

namespace quorvane::clipboard {
namespace {

constexpr std::string_view kTarget = "quorvane::clipboard";

}  // namespace

std::optional<std::string> poll_text_clipboard(TextClipboard& state,
                                               os::SystemClipboard& clipboard) {
    if (state.pending_text) {
        std::string pending = std::move(*state.pending_text);
        state.pending_text.reset();
        set_text_clipboard(state, clipboard, std::move(pending));
        return std::nullopt;
    }
    // Taken before the read: if the clipboard changes in between, the older number is stored and
    // the next poll looks again.
    const uint32_t sequence = clipboard.sequence_number();
    if (sequence == state.last_sequence) {
        return std::nullopt;
    }
    os::ClipboardText look = clipboard.read_text();
    switch (look.state) {
        case os::ClipboardText::State::Unreadable:
            return std::nullopt;  // the next poll looks again
        case os::ClipboardText::State::NoText:
            state.last_sequence = sequence;
            state.last_text.reset();
            return std::nullopt;
        case os::ClipboardText::State::Text:
            break;
    }
    std::string text = std::move(look.text);
    // A clipboard text ends at its first zero character.
    if (const size_t zero = text.find('\0'); zero != std::string::npos) {
        text.resize(zero);
    }
    state.last_sequence = sequence;
    if (state.last_text == text) {
        return std::nullopt;
    }
    if (text.size() <= kTextClipboardLimit) {
        state.last_text = text;
        return text;
    }
    log_info(kTarget, "буфер обмена слишком большой — не отправляю");
    // Remembered though not sent, so copying the same long text again is not logged twice.
    state.last_text = std::move(text);
    return std::nullopt;
}

void set_text_clipboard(TextClipboard& state, os::SystemClipboard& clipboard, std::string text) {
    if (text.size() > kTextClipboardLimit) {
        return;
    }
    auto written = clipboard.write_text(text);
    if (!written) {
        state.pending_text = std::move(text);
        return;
    }
    state.pending_text.reset();
    state.last_text = std::move(text);
    // The number of our own write, so the next poll does not take it for a user's change.
    state.last_sequence = *written;
}

}  // namespace quorvane::clipboard
