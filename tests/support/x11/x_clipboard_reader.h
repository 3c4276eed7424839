// Reads the X CLIPBOARD as a plain X client does (a UTF8_STRING conversion into a property of
// its own window), so that tests see what another program would paste.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorvane::test {

class XClipboardReader {
  public:
    explicit XClipboardReader(const std::string& display);
    ~XClipboardReader();
    XClipboardReader(const XClipboardReader&) = delete;
    XClipboardReader& operator=(const XClipboardReader&) = delete;

    // The clipboard's text; none when nobody owns it, the owner refuses or does not answer
    // within `limit`.
    std::optional<std::string> text(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    xcb_atom_t atom(const char* name);

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
};

}  // namespace quorvane::test
