// A viewer window that shows nothing and asks for no password: for viewer sessions whose
// test looks at what they send and log, not at their window.
#pragma once

#include "desktop/viewer/viewer_ui.h"

namespace quorvane::test {

class SilentViewerUi : public viewer::ViewerUi {
  public:
    void push_frame(viewer::ReceivedFrame) override {}
    void close(std::optional<std::string>) override {}
    void set_state(viewer::ViewerState, bool) override {}
    void set_monitors(std::vector<quorvane::proto::Monitor>) override {}
    asio::awaitable<Result<std::optional<std::string>>> ask_password() override {
        co_return std::optional<std::string>();
    }
};

}  // namespace quorvane::test
