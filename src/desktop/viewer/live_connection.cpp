/*
 * One mutex guards the connection and the closed flag, so `hold` and `close` may come in either
 * order and the connection is still closed.
 */
#include "desktop/viewer/live_connection.h"

namespace quorvane::viewer {

LiveConnection::Held LiveConnection::hold(const std::shared_ptr<LiveConnection>& cell,
                                          const quorvane::net::Connection& connection) {
    std::lock_guard lock(cell->mutex_);
    if (cell->closed_) {
        // Not stored, so the returned guard later has nothing to forget.
        connection.close(0, kViewerLeftReason);
    } else {
        cell->connection_ = connection;
    }
    return Held(cell);
}

void LiveConnection::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (connection_) {
        connection_->close(0, kViewerLeftReason);
    }
}

void LiveConnection::forget() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

}  // namespace quorvane::viewer
