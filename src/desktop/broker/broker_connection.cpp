/*
 * Dispatches parsed pipe messages to BrokerActions and switches the injector's target between the
 * host's rectangle and the secure screen's picture. secure_mode_ decides which target applies, and
 * host_rect_ remembers the former for the way back. handle_message and follow_screen share both
 * fields; finish releases input and clears the picture at the end.
 */
#include "desktop/broker/broker_connection.h"

#include <variant>

#include "common/log.h"
#include "proto/input_pipe.h"

namespace quorvane::broker {

using quorvane::proto::InputPipeMessage;

// Backdating by one second, more than the 80 ms interval, lets the first secure pass take a
// picture at once.
BrokerConnection::BrokerConnection(BrokerActions& actions, Clock::time_point start)
    : actions_(actions), last_capture_(start - std::chrono::seconds(1)) {
    actions_.clear_section();
}

void BrokerConnection::handle_message(std::span<const uint8_t> bytes) {
    const auto message = quorvane::proto::parse_input_pipe_message(bytes);
    if (!message) {
        log_debug(kBrokerLogTarget, "канал ввода: не разобрал сообщение");
        return;
    }
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, InputPipeMessage::Input>) {
                if (!secure_mode_) {
                    actions_.set_target(host_rect_);
                }
                actions_.inject(value.event);
            } else if constexpr (std::is_same_v<T, InputPipeMessage::TargetRect>) {
                // Stored in secure mode too, where it is not applied yet: leave_step later aims at
                // the latest rectangle.
                host_rect_ = {value.left, value.top, value.right, value.bottom};
                if (!secure_mode_) {
                    actions_.set_target(host_rect_);
                }
            } else if constexpr (std::is_same_v<T, InputPipeMessage::SecureAttention>) {
                actions_.secure_attention();
            } else {
                if (actions_.settings_load()) {
                    actions_.restart();
                }
            }
        },
        message->value);
}

void BrokerConnection::follow_screen(bool secure, Clock::time_point now) {
    if (secure) {
        capture_step(now);
    } else {
        leave_step();
    }
}

void BrokerConnection::capture_step(Clock::time_point now) {
    if (now - last_capture_ >= kCaptureInterval) {
        // Counted before the result is known, so a failed capture also waits the full interval
        // before the next try.
        last_capture_ = now;
        if (const auto size = actions_.capture()) {
            actions_.set_target(
                {0, 0, static_cast<int32_t>(size->first), static_cast<int32_t>(size->second)});
        }
    }
    secure_mode_ = true;
}

void BrokerConnection::leave_step() {
    if (!secure_mode_) {
        return;
    }
    actions_.clear_section();
    actions_.set_target(host_rect_);
    secure_mode_ = false;
}

void BrokerConnection::finish() {
    actions_.release_all();
    actions_.clear_section();
}

}  // namespace quorvane::broker
