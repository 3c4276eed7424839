#include "desktop/host/secure_attention.h"

#include <chrono>
#include <future>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/runtime/blocking.h"
#include "common/runtime/errors.h"
#include "common/runtime/timeout.h"
#include "os/systemd/logind_sessions.h"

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
    while (asked.wait_for(os::kLockConfirmLook) != std::future_status::ready) {
        if (stop.stop_requested()) {
            return SecureAttentionResult::NeedsService;
        }
    }
    if (asked.get()) {
        return SecureAttentionResult::Sent;
    }
    return input::lock_session_instead(lock, std::move(stop));
}

asio::awaitable<SecureAttentionResult> answer_of(std::shared_future<bool> asked,
                                                 input::SessionLock lock, std::stop_token stop) {
    // Off the loops, without the host's input held.
    auto wait = [asked = std::move(asked), lock = std::move(lock), stop = std::move(stop)] {
        return wait_for_answer(asked, lock, stop);
    };
    const auto answered = co_await spawn_blocking(std::move(wait));
    co_return answered ? *answered : SecureAttentionResult::NeedsService;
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
            break;
    }
    return std::string(kNeedsService);
}

bool SecureAttentionWait::start(const asio::any_io_executor& executor, input::HostInput& input,
                                const input::InputAim& aim) {
    if (task_) {
        kept_ = aim;
        return false;
    }
    auto asked = input.send_secure_attention(aim);
    task_ = spawn(executor, answer_of(std::move(asked), input.session_lock(), stop_.get_token()));
    return true;
}

asio::awaitable<Result<SecureAttentionResult>> SecureAttentionWait::answer() {
    if (!task_) {
        auto slept = co_await sleep_until(std::chrono::steady_clock::time_point::max());
        (void)slept;
        co_return fail(task_cancelled());
    }
    auto joined = co_await task_.join();
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (!joined && detail::is_cancelled(cancel)) {
        co_return fail(task_cancelled());  // this wait ended; the answer stays for the next
    }
    task_ = {};
    co_return joined ? *joined : SecureAttentionResult::NeedsService;
}

}  // namespace quorvane::host
