#include "desktop/input/input_injector.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"

namespace quorvane::input {
namespace {

// The refusal warning is written once per process.
std::atomic<bool> refused_warning_written{false};

void write_refused_warning() {
    if (!refused_warning_written.exchange(true)) {
        log_warn(kInputLogTarget,
                 "Система не приняла ввод. Для доступа к системным окнам Quorvane запросит "
                 "разрешение администратора на управляемом ПК.");
    }
}

}  // namespace

MouseButtonKind button_kind_from_tag(size_t tag) {
    switch (tag) {
        case 0:
            return MouseButtonKind::Left{};
        case 1:
            return MouseButtonKind::Right{};
        case 2:
            return MouseButtonKind::Middle{};
        case 3:
            return MouseButtonKind::X1{};
        default:
            return MouseButtonKind::X2{};
    }
}

InputInjector::InputInjector(InputInjectorOptions options) : options_(std::move(options)) {
    if (options_.clock == nullptr) {
        options_.clock = &system_monotonic_clock();
    }
    if (!options_.open_local) {
        options_.open_local = [] { return os::open_xtest_input(); };
    }
    next_pipe_attempt_ = now();
}

InputInjector::~InputInjector() {
    release_all_input();
    close_pipe();
}

MonotonicInstant InputInjector::now() const {
    return options_.clock->now();
}

bool InputInjector::connect_input_pipe() {
    if (pipe_) {
        return true;
    }
    if (!options_.use_pipe) {
        return false;
    }
    MonotonicInstant instant = now();
    if (!pending_) {
        if (instant < next_pipe_attempt_) {
            return false;
        }
        next_pipe_attempt_ = instant + kPipeRetryDelay;
        auto client = os::InputPipeClient::begin(options_.pipe_path, options_.pipe_server_uid);
        if (!client) {
            return false;
        }
        pending_.emplace(std::move(*client));
        pending_until_ = instant + os::kInputPipeTakenWait;
    }
    auto taken = pending_->taken();
    if (!taken || (!*taken && instant >= pending_until_)) {
        log_debug(kInputLogTarget, "{}",
                  taken ? fmt::format("канал ввода: посредник не ответил за {} мс",
                                      os::kInputPipeTakenWait.count())
                        : taken.error().full());
        pending_.reset();
        return false;
    }
    if (!*taken) {
        return false;  // asked again with the next event
    }
    pipe_ = std::move(pending_);
    pending_.reset();
    log_info(kInputLogTarget,
             "ввод идёт через службу — доступны экран входа, экран блокировки и Ctrl+Alt+Del");
    target_sent_.reset();
    return true;
}

bool InputInjector::connect_input_pipe_now() {
    if (!pending_) {
        next_pipe_attempt_ = std::min(next_pipe_attempt_, now());
    }
    return connect_input_pipe();
}

void InputInjector::close_pipe() {
    pipe_.reset();
    pending_.reset();
    unread_events_.clear();
    unread_since_.reset();
    unread_after_write_ = 0;
    target_sent_.reset();
}

bool InputInjector::write_pipe_message(const quorvane::proto::InputPipeMessage& message) {
    if (!pipe_) {
        return false;
    }
    if (pipe_->write_message(quorvane::proto::encode_input_pipe_message(message))) {
        return true;
    }
    close_pipe();
    next_pipe_attempt_ = now() + kPipeRetryDelay;
    return false;
}

void InputInjector::track_held(const InputEvent& event) {
    if (const auto* button = event.get<InputEvent::MouseButton>()) {
        if (button->down) {
            held_buttons_.insert(button->button.tag());
        } else {
            held_buttons_.erase(button->button.tag());
        }
    } else if (const auto* key = event.get<InputEvent::Key>()) {
        HeldKey held{key->scancode, key->extended};
        if (key->down) {
            held_keys_.insert(held);
        } else {
            held_keys_.erase(held);
        }
    }
}

void InputInjector::inject_input(const InputEvent& event) {
    track_held(event);
    // Characters are typed into the display directly; only when it refuses them do they go
    // to the broker.
    if (event.is<InputEvent::Unicode>()) {
        if (inject_locally(event)) {
            return;
        }
        write_refused_warning();
    }
    if (options_.use_pipe && connect_input_pipe()) {
        if (broker_stalled()) {
            take_back_from_broker();
        } else if (inject_through_pipe(event)) {
            return;
        }
    }
    if (!inject_locally(event)) {
        warn_refused();
    }
}

bool InputInjector::inject_through_pipe(const InputEvent& event) {
    TargetRect rect = target_->load();
    bool target_written = true;
    if (target_sent_ != rect) {
        using quorvane::proto::InputPipeMessage;
        target_written = pipe_->write_message(quorvane::proto::encode_input_pipe_message(
            InputPipeMessage::TargetRect{rect.left, rect.top, rect.right, rect.bottom}));
        target_sent_ = rect;
    }
    if (target_written && pipe_->write_message(quorvane::proto::encode_input_pipe_message(
                              quorvane::proto::InputPipeMessage::Input{event}))) {
        if (!unread_since_) {
            unread_since_ = now();
        }
        unread_events_.push_back(event);
        unread_after_write_ = pipe_->unread();
        return true;
    }
    close_pipe();
    next_pipe_attempt_ = now() + kPipeRetryDelay;
    return false;
}

bool InputInjector::broker_stalled() {
    const size_t unread = pipe_->unread();
    if (unread == 0 || unread < unread_after_write_) {
        // It read since the last write: what it holds now it will read too.
        unread_events_.clear();
        unread_since_.reset();
        unread_after_write_ = unread;
        return false;
    }
    return unread_since_ && now() - *unread_since_ >= kBrokerStallLimit;
}

void InputInjector::take_back_from_broker() {
    log_warn(kInputLogTarget, "посредник ввода не читает ввод — ввод идёт в дисплей напрямую");
    const std::vector<InputEvent> events = std::move(unread_events_);
    close_pipe();
    next_pipe_attempt_ = now() + kPipeRetryDelay;
    // The connection is closed unread: the broker, should it run again, drops what it holds.
    for (const InputEvent& event : events) {
        if (!inject_locally(event)) {
            warn_refused();
        }
    }
}

bool InputInjector::inject_locally(const InputEvent& event) {
    if (!local_) {
        auto opened = options_.open_local();
        if (!opened) {
            log_debug(kInputLogTarget, "ввод в дисплей: {}", opened.error().full());
            return false;
        }
        local_ = std::move(*opened);
    }
    Status status = local_->inject(event, target_->load());
    if (!status) {
        log_debug(kInputLogTarget, "ввод в дисплей: {}", status.error().full());
        if (status.error().is(ErrorKind::Closed)) {
            local_.reset();  // reopened for the next event
        }
        return false;
    }
    return true;
}

void InputInjector::warn_refused() {
    write_refused_warning();
    if (options_.use_pipe && options_.request_input_permission) {
        options_.request_input_permission();
    }
}

void InputInjector::release_all_input() {
    std::vector<HeldKey> keys(held_keys_.begin(), held_keys_.end());
    std::vector<size_t> buttons(held_buttons_.begin(), held_buttons_.end());
    for (const HeldKey& key : keys) {
        inject_input(InputEvent::Key{key.scancode, key.extended, false});
    }
    for (size_t button : buttons) {
        inject_input(InputEvent::MouseButton{button_kind_from_tag(button), false});
    }
}

}  // namespace quorvane::input
