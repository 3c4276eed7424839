// At most 16 connections are served at once before they have logged in, and at most 4 of
// them from one source address: each one holds a pass from the moment it is accepted until
// its password exchange has ended. A connection that finds no pass left is turned away at
// once, so a flood of connections that never log in cannot pile up waiting tasks, and one
// address that stalls its logins cannot keep every other address out.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::host {

inline constexpr size_t kMaxUnauthenticated = 16;
// A viewer, its reconnection and a presence probe need a few; a host admits four viewers.
inline constexpr size_t kMaxUnauthenticatedPerAddress = 4;

class UnauthenticatedGate {
    struct Places {
        std::mutex mutex;
        size_t in_use = 0;
        std::map<asio::ip::address, size_t> by_address;
    };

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
        Pass(std::shared_ptr<Places> places, asio::ip::address address)
            : places_(std::move(places)), address_(address) {}
        std::shared_ptr<Places> places_;
        asio::ip::address address_;
    };

    explicit UnauthenticatedGate(size_t limit = kMaxUnauthenticated,
                                 size_t per_address = kMaxUnauthenticatedPerAddress)
        : limit_(limit), per_address_(per_address), places_(std::make_shared<Places>()) {}

    // A pass for a connection from `address`, or nothing when every place is taken, or
    // every place one address may hold.
    std::optional<Pass> try_enter(const asio::ip::address& address);
    size_t in_use() const;
    size_t in_use_by(const asio::ip::address& address) const;
    size_t limit() const { return limit_; }

  private:
    const size_t limit_;
    const size_t per_address_;
    std::shared_ptr<Places> places_;
};

}  // namespace quorvane::host
