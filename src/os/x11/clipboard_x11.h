// The X11 CLIPBOARD selection as a `SystemClipboard`. X keeps no clipboard contents of its
// own: a program owns the selection and answers every request for it, and there is no
// global sequence number. So one service per process keeps its own connection and thread
// "clipboard-x11" that
// - counts XFixes selection-owner events on CLIPBOARD as the sequence number;
// - after each change asks the new owner for its TARGETS, then for the best form it offers
//   (text/uri-list, else image/png, else image/bmp, else UTF8_STRING, else STRING) and keeps
//   the answer, so
//   that a look only copies what is already there; an owner that does not answer within the
//   owner time-out leaves the clipboard unreadable until the next look asks again;
// - owns CLIPBOARD for a written text, picture or list of files and serves TARGETS,
//   TIMESTAMP and the forms of that content (text as UTF8_STRING, TEXT,
//   text/plain;charset=utf-8 and STRING in Latin-1), in INCR pieces when a reply is larger
//   than one request may be;
// - connects again every 2 s while its display cannot be reached.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "os/clipboard.h"

namespace quorvane::os {

struct X11ClipboardOptions {
    // As for DISPLAY (":1"); empty means the DISPLAY variable.
    std::string display;
    // The largest property written in one request; 0: what the server takes. Larger replies
    // go out in INCR pieces of this size.
    size_t max_piece = 0;
    // How long the clipboard's owner may take to answer, also between two INCR pieces.
    std::chrono::milliseconds owner_timeout{2000};
    // After each read that ran out of that time the next may take twice as long, up to this:
    // on a slow machine a large answer is read in the end instead of being started again and
    // again. A requestor of ours may take this long to take each piece.
    std::chrono::milliseconds longest_wait{32000};
    // How long a look waits for an answer that is on its way.
    std::chrono::milliseconds look_wait{100};
};

// Texts read from other programs are cut after this many bytes.
inline constexpr size_t kClipboardReadLimit = 4 * 1024 * 1024;

class X11Clipboard final : public SystemClipboard {
  public:
    explicit X11Clipboard(X11ClipboardOptions options = {});
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    uint32_t sequence_number() const override;
    // Waits at most `look_wait` for an answer that is on its way.
    ClipboardText read_text() override;
    // Takes the selection on the service's thread; fails only while the display is out of
    // reach.
    Result<uint32_t> write_text(std::string text) override;
    // Files, then a picture, then text, as the owner offers them.
    ClipboardRead read() override;
    Result<uint32_t> write_png(std::vector<uint8_t> png) override;
    // Offered as text/uri-list, x-special/gnome-copied-files ("copy") and as their paths in
    // text, one a line.
    Result<uint32_t> write_files(std::vector<std::filesystem::path> files) override;

    // Waits up to `limit` until the service is connected to its display.
    bool wait_connected(std::chrono::milliseconds limit) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The clipboard of this process's display ($DISPLAY), made on the first call; it lives until
// the process ends.
SystemClipboard& system_clipboard();

}  // namespace quorvane::os
