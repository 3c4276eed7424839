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

// Puts a press into the held keys or buttons, takes a release out of them.
void note_held(const InputEvent& event, std::set<HeldKey>& keys, std::set<size_t>& buttons) {
    if (const auto* button = event.get<InputEvent::MouseButton>()) {
        if (button->down) {
            buttons.insert(button->button.tag());
        } else {
            buttons.erase(button->button.tag());
        }
    } else if (const auto* key = event.get<InputEvent::Key>()) {
        const HeldKey held{key->scancode, key->extended};
        if (key->down) {
            keys.insert(held);
        } else {
            keys.erase(held);
        }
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
    if (options_.use_pipe) {
        watcher_ = std::thread([this] { watch_loop(); });
    }
}

InputInjector::~InputInjector() {
    {
        Lock lock(mutex_);
        stopping_ = true;
    }
    watch_wake_.notify_all();
    if (watcher_.joinable()) {
        watcher_.join();
    }
    release_all_input();
    Lock lock(mutex_);
    // Left to the broker unless it has stopped taking: then it is carried out here.
    if (pipe_) {
        watch_broker();
    }
    close_pipe();
}

MonotonicInstant InputInjector::now() const {
    return options_.clock->now();
}

bool InputInjector::pipe_connected() const {
    Lock lock(mutex_);
    return pipe_.has_value();
}

std::set<HeldKey> InputInjector::held_keys() const {
    Lock lock(mutex_);
    return held_keys_;
}

std::set<size_t> InputInjector::held_buttons() const {
    Lock lock(mutex_);
    return held_buttons_;
}

uint64_t InputInjector::dropped_for_other_display() const {
    Lock lock(mutex_);
    return dropped_;
}

bool InputInjector::connect_input_pipe() {
    Lock lock(mutex_);
    return connect_locked(false);
}

bool InputInjector::connect_input_pipe_now() {
    Lock lock(mutex_);
    return connect_locked(true);
}

bool InputInjector::other_display_broker_left() const {
    Lock lock(mutex_);
    return other_broker_left_;
}

bool InputInjector::connect_locked(bool at_once) {
    if (pipe_) {
        return true;
    }
    if (!options_.use_pipe || (other_broker_left_ && screen_ == InputScreen::OwnDisplay)) {
        return false;
    }
    MonotonicInstant instant = now();
    if (!pending_) {
        if (at_once) {
            next_pipe_attempt_ = std::min(next_pipe_attempt_, instant);
        }
        if (instant < next_pipe_attempt_) {
            return false;
        }
        next_pipe_attempt_ = instant + kPipeRetryDelay;
        if (!begin_connection(instant)) {
            return false;
        }
    }
    return settle_pending();
}

bool InputInjector::settle_pending() {
    auto taken = pending_->taken();
    if (!taken || (!*taken && now() >= pending_until_)) {
        log_debug(kInputLogTarget, "{}",
                  taken ? fmt::format("канал ввода: посредник не ответил за {} мс",
                                      os::kInputPipeTakenWait.count())
                        : taken.error().full());
        pending_.reset();
        return false;
    }
    if (!*taken) {
        return false;  // looked at again by the watch, and by the next call
    }
    pipe_ = std::move(pending_);
    pending_.reset();
    broker_took_ = false;
    broker_display_ours_ = os::same_display(pipe_->broker_display(), options_.local_display);
    if (*broker_display_ours_) {
        log_info(kInputLogTarget,
                 "ввод идёт через службу — доступны экран входа, экран блокировки и Ctrl+Alt+Del");
    } else {
        log_debug(kInputLogTarget,
                  "посредник ввода служит дисплею «{}», а не этому: через него идёт только ввод "
                  "для его экрана входа или блокировки",
                  pipe_->broker_display());
    }
    target_sent_.reset();
    if (!broker_reaches_locked()) {
        hand_back_broker();
        return false;
    }
    return true;
}

void InputInjector::set_screen(InputScreen screen) {
    Lock lock(mutex_);
    if (screen == screen_) {
        return;
    }
    screen_ = screen;
    if (screen == InputScreen::BrokerScreen) {
        // Only a broker reaches that screen: asked at once, so that the viewer's first input
        // there already finds it.
        other_broker_left_ = false;
        connect_locked(true);
    } else if (pipe_ && !broker_reaches_locked()) {
        hand_back_broker();
    }
}

bool InputInjector::broker_reaches_screen() const {
    Lock lock(mutex_);
    return broker_reaches_locked();
}

bool InputInjector::broker_reaches_locked() const {
    return pipe_ && (screen_ == InputScreen::BrokerScreen || broker_display_ours_ == true);
}

bool InputInjector::local_reaches_locked() const {
    return !options_.use_pipe || screen_ == InputScreen::OwnDisplay || broker_display_ours_ == true;
}

void InputInjector::hand_back_broker() {
    log_debug(kInputLogTarget,
              "посредник ввода другого дисплея оставлен: ввод идёт в этот дисплей");
    close_pipe();
    other_broker_left_ = true;
    next_pipe_attempt_ = now() + kPipeRetryDelay;
}

void InputInjector::drop_for_other_display(uint64_t events) {
    if (events == 0) {
        return;
    }
    dropped_ += events;
    dropped_log_.update(dropped_, std::chrono::steady_clock::now());
}

// Out of line: GCC 12, inlining the failed result's destructor into its caller, takes it for
// a free of memory never allocated.
[[gnu::noinline]] bool InputInjector::begin_connection(MonotonicInstant instant) {
    auto client = os::InputPipeClient::begin(options_.pipe_path, options_.pipe_server_uid);
    if (!client) {
        return false;
    }
    pending_.emplace(std::move(*client));
    pending_until_ = instant + os::kInputPipeTakenWait;
    pending_begun_ = std::chrono::steady_clock::now();
    // Looked at by the watch from now on: whoever asked may never ask again.
    watch_wake_.notify_all();
    return true;
}

void InputInjector::close_pipe() {
    pipe_.reset();
    pending_.reset();
    untaken_.clear();
    broker_keys_.clear();
    broker_buttons_.clear();
    head_seen_.reset();
    target_sent_.reset();
}

BrokerRequest InputInjector::send_to_any_broker(const quorvane::proto::InputPipeMessage& message) {
    {
        Lock lock(mutex_);
        if (!options_.use_pipe) {
            return BrokerRequest::NoBroker;
        }
        if (pipe_) {
            watch_broker();
            if (pipe_ && send_locked(message, std::nullopt)) {
                return BrokerRequest::Passed;
            }
        }
    }
    // Its own connection, without the lock: the watch and the host's input do not wait for it.
    const auto outcome =
        os::InputPipeClient::pass_request(options_.pipe_path, options_.pipe_server_uid,
                                          quorvane::proto::encode_input_pipe_message(message));
    if (!outcome) {
        log_debug(kInputLogTarget, "{}", outcome.error().full());
        return BrokerRequest::NoBroker;
    }
    return *outcome == os::RequestOutcome::Passed ? BrokerRequest::Passed : BrokerRequest::Busy;
}

bool InputInjector::write_pipe_message(const quorvane::proto::InputPipeMessage& message) {
    Lock lock(mutex_);
    if (!pipe_) {
        return false;
    }
    watch_broker();
    return pipe_ && send_locked(message, std::nullopt);
}

bool InputInjector::send_locked(const quorvane::proto::InputPipeMessage& message,
                                std::optional<InputEvent> event) {
    const std::vector<uint8_t> bytes = quorvane::proto::encode_input_pipe_message(message);
    // A full queue is a burst the broker has not caught up with yet: waited for as long as the
    // watch keeps the broker (it takes something within its stall limit, or it is starved), so
    // that a broker which reads is never given up for a burst. The wait is the caller's own
    // and in real time, so it is bounded in real time as well as by the clock the watch
    // judges by.
    std::optional<uint64_t> head;
    std::chrono::steady_clock::time_point moved{};
    for (;;) {
        const uint64_t sequence = pipe_->next_sequence();
        const os::QueueWrite written = pipe_->send_message(bytes);
        if (written == os::QueueWrite::Sent) {
            if (untaken_.empty()) {
                note_head(sequence, now());
                watch_wake_.notify_all();
            }
            untaken_.push_back({sequence, std::move(event)});
            return true;
        }
        if (written == os::QueueWrite::Broken) {
            take_back_from_broker("канал ввода закрыт", true);
            return false;
        }
        watch_broker();
        if (!pipe_) {
            return false;
        }
        const auto instant = std::chrono::steady_clock::now();
        const std::optional<uint64_t> seen = pipe_->oldest_untaken();
        if (moved == std::chrono::steady_clock::time_point{} || seen != head) {
            head = seen;
            moved = instant;
        } else if (instant - moved >=
                   std::max<std::chrono::nanoseconds>(stall_limit(), kBrokerStarvedLimit)) {
            take_back_from_broker("посредник ввода не читает ввод", false);
            return false;
        }
        pipe_->wait_for_room(kQueueRoomLook);
    }
}

void InputInjector::track_held(const InputEvent& event) {
    note_held(event, held_keys_, held_buttons_);
}

void InputInjector::inject_input(const InputEvent& event) {
    Lock lock(mutex_);
    inject_locked(event);
}

void InputInjector::inject_locked(const InputEvent& event) {
    track_held(event);
    // Characters are typed into the display directly; only when it refuses them do they go
    // to the broker.
    if (event.is<InputEvent::Unicode>() && local_reaches_locked()) {
        if (inject_locally(event)) {
            return;
        }
        write_refused_warning();
    }
    // A connection that is open reaches the screen the input is meant for: one that does not
    // is left as it is taken, or as the viewer stops seeing its screen.
    if (options_.use_pipe && connect_locked(false)) {
        watch_broker();
        if (pipe_ && inject_through_pipe(event)) {
            return;
        }
    }
    // Never into this display what is meant for another one: a broker's screen that no broker
    // serves now (given up, ended, not answered yet) gets nothing until one does.
    if (!local_reaches_locked()) {
        drop_for_other_display(1);
        return;
    }
    if (!inject_locally(event)) {
        warn_refused();
    }
}

bool InputInjector::inject_through_pipe(const InputEvent& event) {
    using quorvane::proto::InputPipeMessage;
    const TargetRect rect = target_->load();
    if (target_sent_ != rect) {
        if (!send_locked(InputPipeMessage::TargetRect{rect.left, rect.top, rect.right, rect.bottom},
                         std::nullopt)) {
            return false;
        }
        target_sent_ = rect;
    }
    return send_locked(InputPipeMessage::Input{event}, event);
}

void InputInjector::watch_broker() {
    if (pipe_->broker_gone()) {
        take_back_from_broker("посредник ввода завершился", true);
        return;
    }
    const std::optional<uint64_t> head = pipe_->oldest_untaken();
    while (!untaken_.empty() && (!head || untaken_.front().sequence < *head)) {
        note_taken(untaken_.front());
        untaken_.pop_front();
    }
    if (untaken_.empty()) {
        head_seen_.reset();
        return;
    }
    const MonotonicInstant instant = now();
    if (head != head_seen_) {
        // It took something since the last look: the new head waits from now.
        note_head(head, instant);
    } else if (broker_stalled(instant - head_since_)) {
        take_back_from_broker("посредник ввода не читает ввод", false);
    }
}

void InputInjector::note_head(std::optional<uint64_t> head, MonotonicInstant at) {
    head_seen_ = head;
    head_since_ = at;
    judge_after_ = stall_limit();
}

bool InputInjector::broker_stalled(std::chrono::nanoseconds still) {
    if (still >= std::max<std::chrono::nanoseconds>(stall_limit(), kBrokerStarvedLimit)) {
        return true;
    }
    if (still < judge_after_) {
        return false;
    }
    // What the kernel says of the broker's process, never what the broker says: a stopped one
    // takes nothing until someone lets it go on, and one that ended never will. One that runs,
    // waits for the processor, or sleeps (every event it carries out waits for its X server's
    // answer, and the X server may get no processor on a loaded machine either) is behind,
    // and looked at again a stall limit on.
    const os::ProcessState state = pipe_->broker_state();
    if (state != os::ProcessState::Runnable && state != os::ProcessState::Sleeping) {
        return true;
    }
    judge_after_ =
        std::min<std::chrono::nanoseconds>(still + kBrokerStallLimit, kBrokerStarvedLimit);
    return false;
}

void InputInjector::note_taken(const Untaken& sent) {
    broker_took_ = true;
    if (sent.event) {
        note_held(*sent.event, broker_keys_, broker_buttons_);
    }
}

void InputInjector::take_back_from_broker(std::string_view why, bool ended) {
    const bool ours = broker_display_ours_ == true;
    if (ours) {
        log_warn(kInputLogTarget, "{} — ввод идёт в дисплей напрямую", why);
    } else {
        log_warn(kInputLogTarget, "{} — его дисплей не этот: ввод для него отброшен", why);
    }
    // Off the queue first: from here on the broker can take none of it. What the host took
    // back is exactly what it carries out: a broker still reading may have taken messages in
    // between, and those are its own, noted as taken.
    const std::vector<uint64_t> taken_back = pipe_->take_back();
    std::vector<InputEvent> events;
    auto back = taken_back.begin();
    for (Untaken& sent : untaken_) {
        while (back != taken_back.end() && *back < sent.sequence) {
            ++back;
        }
        if (back != taken_back.end() && *back == sent.sequence) {
            if (sent.event) {
                events.push_back(std::move(*sent.event));
            }
        } else {
            note_taken(sent);
        }
    }
    // A broker that stopped may yet go on and let go of what it pressed; one that ended
    // never will. What the viewer let go of since is among the events taken back.
    if (!ours) {
        // Its display is reached by its broker alone: the next one there lets go of what this
        // one held, from its record.
        drop_for_other_display(events.size());
        events.clear();
    } else if (ended) {
        for (const HeldKey& key : broker_keys_) {
            if (held_keys_.contains(key)) {
                events.push_back(InputEvent::Key{key.scancode, key.extended, false});
            }
        }
        for (size_t button : broker_buttons_) {
            if (held_buttons_.contains(button)) {
                events.push_back(InputEvent::MouseButton{button_kind_from_tag(button), false});
            }
        }
    }
    close_pipe();
    next_pipe_attempt_ = now() + kPipeRetryDelay;
    for (const InputEvent& event : events) {
        if (!inject_locally(event)) {
            warn_refused();
        }
    }
}

void InputInjector::watch_loop() {
    Lock lock(mutex_);
    while (!stopping_) {
        if (pending_) {
            // The broker takes a host whenever it gets to it, which may be after the session
            // that asked stopped waiting and before its viewer sends anything: taken, it is kept
            // only when it reaches the screen the viewer sees, and otherwise left at once for
            // the host of its own display; not answered within its time, it is given up, and a
            // broker that gets to it later finds it closed.
            const auto waited = std::chrono::steady_clock::now() - pending_begun_;
            watch_wake_.wait_for(lock, std::clamp<std::chrono::nanoseconds>(
                                           waited, std::chrono::milliseconds(1), kPendingLook));
            if (!stopping_ && pending_) {
                settle_pending();
            }
            continue;
        }
        if (pipe_ && untaken_.empty() && (!broker_keys_.empty() || !broker_buttons_.empty())) {
            watch_wake_.wait_for(lock, kBrokerEndLook);
            if (!stopping_ && pipe_ && untaken_.empty() && pipe_->broker_gone()) {
                take_back_from_broker("посредник ввода завершился", true);
            }
            continue;
        }
        if (!pipe_ || untaken_.empty()) {
            watch_wake_.wait(lock);
            continue;
        }
        // Real time stands in for the clock's: with a clock moved by hand this only looks
        // again, and the judgement stays the clock's. While the broker's first take may
        // still be a second away, it looks at the stall limit's pace all the same: what the
        // broker takes meanwhile is noted at once (a key it pressed, to let go should it end).
        const auto left = std::clamp<std::chrono::nanoseconds>(
            head_since_ + judge_after_ - now(), std::chrono::milliseconds(1), kBrokerStallLimit);
        watch_wake_.wait_for(lock, left);
        if (!stopping_ && pipe_ && !untaken_.empty()) {
            watch_broker();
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
    Lock lock(mutex_);
    std::vector<HeldKey> keys(held_keys_.begin(), held_keys_.end());
    std::vector<size_t> buttons(held_buttons_.begin(), held_buttons_.end());
    for (const HeldKey& key : keys) {
        inject_locked(InputEvent::Key{key.scancode, key.extended, false});
    }
    for (size_t button : buttons) {
        inject_locked(InputEvent::MouseButton{button_kind_from_tag(button), false});
    }
}

}  // namespace quorvane::input
