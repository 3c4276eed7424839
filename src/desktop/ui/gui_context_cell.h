// The main window's GUI context, reachable from any thread: empty until the window exists,
// then filled once and never emptied. Background work asks for frames through it; before the
// window exists such requests do nothing.
#pragma once

#include <memory>
#include <mutex>

#include "os/gui_window.h"

namespace quorvane::ui {

class GuiContextCell {
  public:
    // Fills the cell unless it is filled already.
    void fill(std::shared_ptr<os::GuiContext> context) {
        std::lock_guard lock(mutex_);
        if (!context_) {
            context_ = std::move(context);
        }
    }
    // The context, or nothing while the window does not exist yet.
    std::shared_ptr<os::GuiContext> get() const {
        std::lock_guard lock(mutex_);
        return context_;
    }
    // Asks for a new frame when the window exists; otherwise does nothing.
    void request_repaint() const {
        if (auto context = get()) {
            context->request_repaint();
        }
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<os::GuiContext> context_;
};

using SharedGuiContext = std::shared_ptr<GuiContextCell>;

}  // namespace quorvane::ui
