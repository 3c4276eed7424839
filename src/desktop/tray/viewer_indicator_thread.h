// The viewer-count box for hosts without a tray (the console host and the system host): a
// thread of its own that shows the registry's count every 350 ms, and lets the owner drag
// the box in between, until the handle goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "net/supervision.h"

namespace quorvane::tray {

class ViewerIndicatorThread {
  public:
    // `display` empty: $DISPLAY.
    explicit ViewerIndicatorThread(std::shared_ptr<quorvane::net::Supervision> supervision,
                                   std::string display = {});
    // Stops the thread, which takes its box away.
    ~ViewerIndicatorThread();
    ViewerIndicatorThread(const ViewerIndicatorThread&) = delete;
    ViewerIndicatorThread& operator=(const ViewerIndicatorThread&) = delete;

  private:
    int stop_fd_ = -1;
    std::thread thread_;
};

// The thread's body: runs until `stop_fd` (an eventfd) becomes readable.
void indicator_thread(const quorvane::net::Supervision& supervision, int stop_fd,
                      const std::string& display);

}  // namespace quorvane::tray
