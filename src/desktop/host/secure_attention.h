// A viewer's Ctrl+Alt+Del while its session goes on. A broker answers it at once; without one
// the host's own session is locked and its screen locker is waited for up to 1.5 s. That wait
// runs on a task of its own, so the session keeps reading its viewer (input, acknowledged
// frames) meanwhile, and the answer goes to the viewer when it comes.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/task.h"
#include "desktop/input/host_input.h"

namespace quorvane::host {

// What the viewer is told of a Ctrl+Alt+Del; nothing when a broker took it or the session
// locked.
std::optional<std::string> secure_attention_notice(input::SecureAttentionResult result);

// The one Ctrl+Alt+Del of a session under way, and at most one more the viewer asked meanwhile:
// that one is asked once the first one's answer is taken, so no request is lost and repeats do
// not pile up. Dropped (the session ends), it stops the wait at its next look, and the answer
// goes nowhere.
class SecureAttentionWait {
  public:
    SecureAttentionWait() = default;
    ~SecureAttentionWait() { stop_.request_stop(); }
    SecureAttentionWait(const SecureAttentionWait&) = delete;
    SecureAttentionWait& operator=(const SecureAttentionWait&) = delete;

    // Asks `input` for Ctrl+Alt+Del aimed at `aim` and starts waiting for the answer; while one
    // is under way, keeps `aim` for later instead and gives false.
    bool start(const asio::any_io_executor& executor, input::HostInput& input,
               const input::InputAim& aim);
    // The answer, once it comes; never ends while none is under way. A cancelled wait fails
    // and takes nothing: the answer stays for the next.
    asio::awaitable<Result<input::SecureAttentionResult>> answer();
    // Once an answer is taken: the aim of the request kept meanwhile, if any, now to be started.
    std::optional<input::InputAim> take_kept() { return std::exchange(kept_, std::nullopt); }

  private:
    std::stop_source stop_;
    TaskHandle<input::SecureAttentionResult> task_;
    std::optional<input::InputAim> kept_;
};

}  // namespace quorvane::host
