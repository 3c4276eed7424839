#include "support/x11/window_loss.h"

#include <signal.h>

namespace quorvane::test {

void take_window_away(WindowLoss loss, std::unique_ptr<XWindowShot>& window, const Xvfb& server) {
    switch (loss) {
        case WindowLoss::Destroyed:
            window->destroy();
            return;
        case WindowLoss::ClientKilled:
            window->kill_client();
            return;
        case WindowLoss::ServerEnded:
            window.reset();
            // As a session's X server ends at a log-out: it removes its socket as it goes,
            // and every client loses its connection all the same.
            ::kill(server.pid(), SIGTERM);
            return;
    }
}

std::string window_loss_name(WindowLoss loss) {
    switch (loss) {
        case WindowLoss::Destroyed:
            return "WindowDestroyed";
        case WindowLoss::ClientKilled:
            return "ClientKilled";
        case WindowLoss::ServerEnded:
            break;
    }
    return "ServerEnded";
}

}  // namespace quorvane::test
