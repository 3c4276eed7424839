/*
 * Asks for Ctrl+Alt+Del, falls back to locking the session where the request was not taken, and
 * turns the result into a text for the viewer, or none on success. The request is made at once,
 * while the blocking wait is left to the returned function.
 */
#include "desktop/host/secure_attention.h"

#include <future>
#include <stop_token>
#include <utility>

namespace quorvane::host {
namespace {

using input::SecureAttentionResult;

constexpr std::string_view kNeedsService =
    "Ctrl+Alt+Del недоступен: на удалённом компьютере не установлена служба ввода";
constexpr std::string_view kOtherDisplay =
    "Ctrl+Alt+Del недоступен: показанный экран не относится к сеансу хоста — ничего не "
    "заблокировано";
constexpr std::string_view kUnconfirmed =
    "Ctrl+Alt+Del: блокировка сеанса запрошена, но экран не заблокирован — на удалённом "
    "компьютере не отвечает программа блокировки экрана";

// The broker's answer comes once the input queued before it is carried out; where no broker
// took it, the session's lock and its screen locker's word. Blocks; a stop ends it at its next
// look.
SecureAttentionResult wait_for_answer(const std::shared_future<bool>& asked,
                                      const input::SessionLock& lock, std::stop_token stop) {
    // No answer at all gives NeedsService without trying the lock; only an explicit false leads to
    // it. The stop token is copied here because the fallback needs it as well.
    const auto sent = wait_for_asked(asked, stop);
    if (!sent) {
        return SecureAttentionResult::NeedsService;
    }
    if (*sent) {
        return SecureAttentionResult::Sent;
    }
    return input::lock_session_instead(lock, std::move(stop));
}

}  // namespace

std::optional<std::string> secure_attention_notice(SecureAttentionResult result) {
    switch (result) {
        case SecureAttentionResult::Sent:
        case SecureAttentionResult::Locked:
            return std::nullopt;
        case SecureAttentionResult::OtherDisplay:
            return std::string(kOtherDisplay);
        case SecureAttentionResult::Unconfirmed:
            return std::string(kUnconfirmed);
        case SecureAttentionResult::NeedsService:
            // Leaves the switch for the return below, which also covers a value outside the listed
            // ones.
            break;
    }
    return std::string(kNeedsService);
}

SecureAttentionWait::Wait ask_secure_attention(input::HostInput& input,
                                               const input::InputAim& aim) {
    // Both captures are evaluated now, not when the wait runs, so the request keeps its place
    // among the caller's other input.
    return [asked = input.send_secure_attention(aim), lock = input.session_lock()](
               std::stop_token stop) { return wait_for_answer(asked, lock, std::move(stop)); };
}

}  // namespace quorvane::host
