// Another program on an X display that owns the CLIPBOARD selection and offers a few targets
// of its own, as a picture program that knows nothing but BMP does, or a browser that offers a
// picture with its address: it answers TARGETS and those targets, each in one property (so
// its data must fit in one request), and refuses the rest.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/x11/x_connection.h"

namespace quorvane::test {

class XSelectionOwner {
  public:
    // Takes CLIPBOARD on `display` with `data` as `target`; null when the display cannot be
    // reached or the selection not taken.
    static std::unique_ptr<XSelectionOwner> own(const std::string& display,
                                                const std::string& target,
                                                std::vector<uint8_t> data);
    // The same with several targets, each with its data, listed in this order; each request is
    // answered `answer_after` after it came (as a busy program does).
    static std::unique_ptr<XSelectionOwner> own(
        const std::string& display,
        std::vector<std::pair<std::string, std::vector<uint8_t>>> targets,
        std::chrono::milliseconds answer_after = {});
    ~XSelectionOwner();
    XSelectionOwner(const XSelectionOwner&) = delete;
    XSelectionOwner& operator=(const XSelectionOwner&) = delete;

    // How many requests for the targets themselves were answered.
    int served() const { return served_.load(); }

  private:
    XSelectionOwner() = default;
    void serve();
    void answer(const xcb_selection_request_event_t& request);

    os::XcbConnectionPtr connection_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_NONE;
    xcb_atom_t targets_ = XCB_NONE;
    std::vector<std::pair<xcb_atom_t, std::vector<uint8_t>>> targets_data_;
    std::chrono::milliseconds answer_after_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

}  // namespace quorvane::test
