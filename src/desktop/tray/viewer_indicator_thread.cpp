/*
 * Shows the viewer count from a dedicated thread that sleeps in poll on two descriptors, the stop
 * eventfd and the box's own events. The handle's destructor writes to the eventfd, and the loop
 * then ends.
 */
#include "desktop/tray/viewer_indicator_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "os/x11/viewer_indicator_x11.h"

namespace quorvane::tray {
namespace {

constexpr int kWaitMs = 350;

}  // namespace

void indicator_thread(const quorvane::net::Supervision& supervision, int stop_fd,
                      const std::string& display) {
    os::ViewerIndicator indicator(display);
    for (;;) {
        indicator.show_viewer_count(quorvane::net::supervised_viewer_count(supervision));
        indicator.handle_events();
        pollfd fds[] = {{stop_fd, POLLIN, 0}, {indicator.event_fd(), POLLIN, 0}};
        // A negative box descriptor is left out and the timeout alone paces the loop.
        const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, kWaitMs);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            break;
        }
    }
    indicator.show_viewer_count(0);
}

ViewerIndicatorThread::ViewerIndicatorThread(
    std::shared_ptr<quorvane::net::Supervision> supervision, std::string display)
    : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_fd_ < 0) {
        log_error("quorvane", "failed to spawn thread");
        std::abort();
    }
    // The lambda holds its own share of the registry, which therefore outlives the thread's use of
    // it.
    thread_ = spawn_thread("indicator",
                           [supervision = std::move(supervision), display = std::move(display),
                            fd = stop_fd_] { indicator_thread(*supervision, fd, display); });
}

ViewerIndicatorThread::~ViewerIndicatorThread() {
    // An eventfd write takes exactly 8 bytes. Nobody reads the counter back, so a stop sent before
    // the thread reaches poll still counts.
    const uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
        // An eventfd write only fails when the counter is full, which also stops the thread.
    }
    // The join precedes the close, so the thread never polls a closed or reused descriptor.
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(stop_fd_);
}

}  // namespace quorvane::tray
