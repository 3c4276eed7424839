// What the input broker does for one connected host process: every message read from the
// socket is checked and turned into an injection, a new target, or a request to the service;
// while the greeter or the lock screen is in front, its picture is published into the secure
// frame file and the injector aims at that picture instead of the host's monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "os/input_target.h"
#include "proto/session_records.h"

namespace quorvane::broker {

inline constexpr const char* kBrokerLogTarget = "quorvane::win::broker";
// The count of other users' processes refused at the broker's socket.
inline constexpr const char* kRefusalText = "канал ввода: отказано чужим процессам";
// Pictures of the secure screen are taken at most this often.
inline constexpr std::chrono::milliseconds kCaptureInterval{80};

// The broker's hands, replaceable in tests.
struct BrokerActions {
    std::function<void(const quorvane::proto::InputEvent&)> inject;
    std::function<void(const os::TargetRect&)> set_target;
    std::function<void()> release_all;
    // Asks the service for the secure attention sequence.
    std::function<void()> secure_attention;
    // Asks the service for a restart; only called when the system host settings load.
    std::function<void()> restart;
    std::function<bool()> settings_load;
    // Takes one picture of the secure screen and publishes it; gives its size, or nothing
    // when no picture was published.
    std::function<std::optional<std::pair<uint32_t, uint32_t>>()> capture;
    // Clears the secure frame file.
    std::function<void()> clear_section;
};

class BrokerConnection {
  public:
    using Clock = std::chrono::steady_clock;

    BrokerConnection(BrokerActions& actions, Clock::time_point start);

    // One message as read; a malformed one is dropped with a debug line.
    void handle_message(std::span<const uint8_t> bytes);
    // After every pass: `secure` tells whether the greeter or the lock screen is in front.
    void follow_screen(bool secure, Clock::time_point now);
    // The end of the connection: nothing stays pressed and no picture stays published.
    void finish();

    bool secure_mode() const { return secure_mode_; }
    const os::TargetRect& host_rect() const { return host_rect_; }

  private:
    void capture_step(Clock::time_point now);
    void leave_step();

    BrokerActions& actions_;
    os::TargetRect host_rect_{};
    bool secure_mode_ = false;
    Clock::time_point last_capture_;
};

}  // namespace quorvane::broker
