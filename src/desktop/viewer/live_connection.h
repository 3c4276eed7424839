// The host connection of the attempt that runs, where a stop signal can close it at once:
// the attempt's own steps may be held up a while (a window still opening), and the host must
// learn of the end before the process is gone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "net/endpoint.h"

namespace quorvane::viewer {

// How the viewer closes a connection it leaves: code 0 with this reason, which the host reads
// as a viewer that left.
inline constexpr std::string_view kViewerLeftReason = "bye";

class LiveConnection {
  public:
    // Keeps the attempt's connection in the cell until it goes: the attempt ends with it,
    // cancelled or not.
    class Held {
      public:
        explicit Held(std::shared_ptr<LiveConnection> cell) : cell_(std::move(cell)) {}
        ~Held() { cell_->forget(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        std::shared_ptr<LiveConnection> cell_;
    };

    // Any thread. Held by the returned guard; a close asked for earlier closes it at once.
    static Held hold(const std::shared_ptr<LiveConnection>& cell,
                     const quorvane::net::Connection& connection);
    // Any thread. Closes the held connection, and any held later, as the viewer leaves one.
    void close();

  private:
    void forget();

    std::mutex mutex_;
    std::optional<quorvane::net::Connection> connection_;
    bool closed_ = false;
};

}  // namespace quorvane::viewer
