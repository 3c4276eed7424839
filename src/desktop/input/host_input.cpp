#include "desktop/input/host_input.h"

#include <optional>
#include <utility>

#include "common/log.h"
#include "desktop/service/input_permission.h"
#include "desktop/unattended/system_host_settings.h"
#include "os/systemd/logind_sessions.h"

namespace quorvane::input {
namespace {

using quorvane::proto::InputPipeMessage;

// A viewer with no usable pointer position clicks at the monitor's centre.
constexpr uint16_t kCentre = 0x8000;

// The held input a press adds or a release lifts; nothing for moves and wheels.
std::optional<HeldInput> held_input_of(const InputEvent& event, bool* down) {
    if (const auto* key = event.get<InputEvent::Key>()) {
        *down = key->down;
        return HeldKey{key->scancode, key->extended};
    }
    if (const auto* button = event.get<InputEvent::MouseButton>()) {
        *down = button->down;
        return HeldButton{button->button.tag()};
    }
    if (const auto* unicode = event.get<InputEvent::Unicode>()) {
        *down = unicode->down;
        return HeldUnicode{unicode->unit};
    }
    return std::nullopt;
}

// GCC 12 takes the unused tail of the event's storage, copied along with a button event, for
// an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
InputEvent release_of(const HeldInput& input) {
    if (const auto* key = std::get_if<HeldKey>(&input)) {
        return InputEvent::Key{key->scancode, key->extended, false};
    }
    if (const auto* button = std::get_if<HeldButton>(&input)) {
        return InputEvent::MouseButton{button_kind_from_tag(button->tag), false};
    }
    return InputEvent::Unicode{std::get<HeldUnicode>(input).unit, false};
}
#pragma GCC diagnostic pop

}  // namespace

HostInput::HostInput(HostInputOptions options) : options_(std::move(options)) {
    if (!options_.injector.request_input_permission) {
        options_.injector.request_input_permission = service::request_input_permission;
    }
    if (!options_.lock_own_session) {
        options_.lock_own_session = [] { return os::lock_own_session(); };
    }
    if (!options_.system_host_settings_load) {
        options_.system_host_settings_load = [] {
            return unattended::load_system_host_settings().has_value();
        };
    }
}

void HostInput::set_input_target(const TargetRect& rect) {
    if (!injector_) {
        injector_ = std::make_unique<InputInjector>(options_.injector);
    }
    injector_->set_target(rect);
}

bool HostInput::connect_input_pipe() {
    return injector_ && injector_->connect_input_pipe();
}

SecureAttentionResult HostInput::request_secure_attention(const TargetRect& rect) {
    set_input_target(rect);
    if (injector_->use_pipe()) {
        if (injector_->connect_input_pipe() &&
            injector_->write_pipe_message(InputPipeMessage::SecureAttention{})) {
            return SecureAttentionResult::Sent;
        }
        if (options_.injector.request_input_permission) {
            options_.injector.request_input_permission();
        }
    }
    // Without the service the session can still be locked: the lock screen is a visible
    // answer, and the same one the service would give on a user's desktop.
    if (options_.lock_own_session) {
        const Status locked = options_.lock_own_session();
        if (locked) {
            return SecureAttentionResult::Locked;
        }
        log_info(kInputLogTarget, "Ctrl+Alt+Del без службы ввода: {}", locked.error().full());
    }
    return SecureAttentionResult::NeedsService;
}

bool HostInput::request_restart(const TargetRect& rect) {
    set_input_target(rect);
    if (!injector_->use_pipe() || !options_.system_host_settings_load ||
        !options_.system_host_settings_load()) {
        return false;
    }
    return injector_->connect_input_pipe() &&
           injector_->write_pipe_message(InputPipeMessage::Restart{});
}

void HostInput::inject(const TargetRect& rect, const InputEvent& event) {
    set_input_target(rect);
    injector_->inject_input(event);
}

void HostInput::route_viewer_input(ViewerKey viewer, const TargetRect& rect,
                                   const InputEvent& event) {
    if (const auto* move = event.get<InputEvent::MouseMove>()) {
        pointers_[viewer] = ViewerPointer{rect, move->x, move->y};
    } else {
        const auto* button = event.get<InputEvent::MouseButton>();
        if ((button != nullptr && button->down) || event.is<InputEvent::Wheel>()) {
            // Bring the shared pointer back to where this viewer left it.
            InputEvent::MouseMove back{kCentre, kCentre};
            if (auto it = pointers_.find(viewer);
                it != pointers_.end() && it->second.target == rect) {
                back = {it->second.x, it->second.y};
            }
            inject(rect, back);
        }
    }
    track_viewer_input(viewer, rect, event);
}

bool HostInput::held_by_anyone(const HeldInput& input) const {
    for (const auto& [viewer, inputs] : held_) {
        if (inputs.contains(input)) {
            return true;
        }
    }
    return false;
}

void HostInput::track_viewer_input(ViewerKey viewer, const TargetRect& rect,
                                   const InputEvent& event) {
    bool down = false;
    std::optional<HeldInput> held = held_input_of(event, &down);
    if (!held) {
        inject(rect, event);  // moves and wheels: nothing to remember
        return;
    }
    if (down) {
        // A press always goes through, even when another viewer holds the same input.
        held_[viewer].insert(*held);
        inject(rect, event);
        return;
    }
    auto entry = held_.find(viewer);
    if (entry == held_.end() || entry->second.erase(*held) == 0) {
        return;  // a release of something this viewer does not hold
    }
    if (held_by_anyone(*held)) {
        return;  // another viewer still holds it down
    }
    inject(rect, event);
}

void HostInput::release_viewer_input(ViewerKey viewer, bool last) {
    pointers_.erase(viewer);
    std::set<HeldInput> inputs;
    if (auto entry = held_.find(viewer); entry != held_.end()) {
        inputs = std::move(entry->second);
        held_.erase(entry);
    }
    for (const HeldInput& input : inputs) {
        if (!held_by_anyone(input) && injector_) {
            injector_->inject_input(release_of(input));
        }
    }
    if (last) {
        injector_.reset();
    }
}

}  // namespace quorvane::input
