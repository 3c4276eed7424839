// At most 16 connections are served at once before they have logged in: each one holds a
// pass from the moment it is accepted until its password exchange has ended. A connection
// that finds all passes taken is turned away at once, so a flood of connections that never
// log in cannot pile up waiting tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quorvane::host {

inline constexpr size_t kMaxUnauthenticated = 16;

class UnauthenticatedGate {
  public:
    // One connection's place; given back when released or dropped.
    class Pass {
      public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass() { release(); }
        void release();

      private:
        friend class UnauthenticatedGate;
        explicit Pass(std::shared_ptr<std::atomic<size_t>> in_use) : in_use_(std::move(in_use)) {}
        std::shared_ptr<std::atomic<size_t>> in_use_;
    };

    explicit UnauthenticatedGate(size_t limit = kMaxUnauthenticated)
        : limit_(limit), in_use_(std::make_shared<std::atomic<size_t>>(0)) {}

    // A pass, or nothing when every place is taken.
    std::optional<Pass> try_enter();
    size_t in_use() const { return in_use_->load(); }
    size_t limit() const { return limit_; }

  private:
    const size_t limit_;
    std::shared_ptr<std::atomic<size_t>> in_use_;
};

}  // namespace quorvane::host
