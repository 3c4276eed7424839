// A viewer's Ctrl+Alt+Del while its session goes on. A broker answers it at once; without one
// the host's own session is locked and its screen locker is waited for up to 1.5 s. That wait
// runs off the session's loop (an AnswerWait), and the answer goes to the viewer when it comes.
#pragma once

#include <optional>
#include <string>

#include "desktop/host/answer_wait.h"
#include "desktop/input/host_input.h"

namespace quorvane::host {

// What the viewer is told of a Ctrl+Alt+Del; nothing when a broker took it or the session
// locked.
std::optional<std::string> secure_attention_notice(input::SecureAttentionResult result);

// The session's Ctrl+Alt+Del under way.
class SecureAttentionWait : public AnswerWait<input::SecureAttentionResult> {
  public:
    SecureAttentionWait() : AnswerWait(input::SecureAttentionResult::NeedsService) {}
};

// Asks `input` for Ctrl+Alt+Del aimed at `aim`: the wait for its answer.
SecureAttentionWait::Wait ask_secure_attention(input::HostInput& input, const input::InputAim& aim);

}  // namespace quorvane::host
