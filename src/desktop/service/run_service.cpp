/*
 * Runs the root service from start to stop: it records the version, opens logind, makes a pipe for
 * the broker's signals and a signalfd for SIGTERM and SIGINT, then drives a ServiceLoop. The
 * broker writes single bytes to the pipe; each wake of the poll folds them into one BrokerRequests
 * and hands it to the loop's tick. The loop starts children through the spawn hook, which runs
 * this same executable under another role with an environment built from scratch. A stop signal
 * ends the wait, and the children are stopped before the function returns.
 */
#include "desktop/service/run_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"
#include "common/system_error.h"
#include "common/test_overrides.h"
#include "common/unique_fd.h"
#include "desktop/broker/run_broker.h"
#include "desktop/service/former_owner_sweep.h"
#include "desktop/service/service_files.h"
#include "desktop/service/service_loop.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "os/linux/known_folders.h"
#include "os/linux/session_child.h"
#include "os/systemd/logind_sessions.h"

extern char** environ;

namespace quorvane::service {
namespace {

// Adapts a session child to the interface the loop works with, and owns it: dropping the loop's
// pointer destroys the child object too.
class SpawnedChild final : public ChildProcess {
  public:
    explicit SpawnedChild(os::SessionChild child) : child_(std::move(child)) {}
    bool running() override { return child_.running(); }
    bool stop() override { return child_.stop(); }

  private:
    os::SessionChild child_;
};

// CLOCK_BOOTTIME goes on counting through suspend, which CLOCK_MONOTONIC does not; the loop
// detects a sleep by the jump between two readings.
std::chrono::nanoseconds boottime_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What a child of root gets: the session's display and nothing of the caller's environment,
// except the test-only settings in builds that honour them.
std::vector<std::string> child_environment(const os::ConsoleSession& session) {
    // Keep HOME third in this list: the test branch below replaces it by its index.
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
        "HOME=/root", "DISPLAY=" + session.display};
    // An empty path leaves the variable out altogether, rather than handing the child an empty
    // XAUTHORITY.
    if (!session.xauthority.empty()) {
        env.push_back("XAUTHORITY=" + session.xauthority);
    }
    // Without a runtime folder the sound library of a root child makes one of its own in /tmp
    // and leaves it there; ours is on the service's own runtime folder instead.
    env.push_back("PULSE_RUNTIME_PATH=" + (os::machine_runtime_folder() / "pulse").string());
    if (const char* level = std::getenv("QUORVANE_LOG")) {
        env.push_back(std::string("QUORVANE_LOG=") + level);
    }
    if (quorvane::test_overrides_active()) {
        // A test's children keep their home under the test's machine root too.
        if (const char* root = std::getenv("QUORVANE_TEST_MACHINE_ROOT"); root && root[0] == '/') {
            // With the test root /tmp/t this gives HOME=/tmp/t/root; a relative root is ignored
            // and HOME stays /root.
            env[2] = std::string("HOME=") + root + "/root";
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).starts_with("QUORVANE_TEST_")) {
                env.emplace_back(*entry);
            }
        }
    }
    return env;
}

Result<std::string> own_executable() {
    auto path = QV_TRY_CTX(os::own_program_path(), "путь к программе");
    return path.string();
}

}  // namespace

Status run_service() {
    log_info(kServiceLogTarget, "служба запущена");
    if (auto recorded = record_service_version(); !recorded) {
        log_warn(kServiceUpdateLogTarget, "не удалось записать версию службы: {}",
                 recorded.error().full());
    }
    auto sessions = QV_TRY(os::open_logind_sessions());
    const std::string executable = QV_TRY(own_executable());

    // Close-on-exec on both ends, so that a child does not inherit them by accident. Non-blocking
    // lets the loop below read until the pipe is empty without getting stuck there.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(os_error_text(errno));
    }
    const UniqueFd requests_in(pipe_fds[0]);
    const UniqueFd requests_out(pipe_fds[1]);

    // The signals must be blocked before the signalfd can deliver them; otherwise their default
    // action would kill the process and skip the orderly stop. Threads started later inherit this
    // mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) {
        return fail(os_error_text(errno));
    }

    // The spawn hook captures locals by reference, so the executable path and the pipe must
    // outlive the loop; they are declared before it and thus destroyed after it.
    ServiceHooks hooks{
        .sessions = sessions.get(),
        .spawn = [&](const os::ConsoleSession& session,
                     std::string_view role) -> Result<std::unique_ptr<ChildProcess>> {
            std::vector<std::string> argv = {executable, std::string(role)};
            std::optional<int> pass;
            // Only the broker is told about the session and gets the pipe's write end; the system
            // host is started with nothing but its role.
            if (role == "broker") {
                argv.insert(argv.end(), {"--session-kind", session.kind, "--session-user",
                                         std::to_string(session.user), "--session-group",
                                         std::to_string(session.group), "--notify-fd", "3"});
                pass = requests_out.get();
            }
            auto child = QV_TRY_CTX(
                os::SessionChild::spawn(executable, argv, child_environment(session), pass),
                "запустить посредника");
            return std::unique_ptr<ChildProcess>(new SpawnedChild(std::move(child)));
        },
        .settings_load = [] { return unattended::load_system_host_settings().has_value(); },
        .boottime = boottime_now,
    };
    ServiceLoop loop(std::move(hooks));
    // Declared after the loop, so that it ends first: at a stop it ends between two entries.
    const FormerOwnerSweep sweep(unattended::former_owner_sweeper());
    os::notify_service_ready();

    for (;;) {
        // A quiet wait lasts kTick, 500 ms, but a byte from the broker ends it early, so ticks may
        // come more often. The result of poll is not needed: revents starts at zero, and after a
        // timeout or an interruption the pass simply goes on to a tick.
        pollfd waits[2] = {{requests_in.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        ::poll(waits, 2, static_cast<int>(kTick.count()));
        // The stop is checked before the pipe, so requests still waiting there are dropped at
        // shutdown.
        if ((waits[1].revents & POLLIN) != 0) {
            break;
        }
        BrokerRequests requests;
        uint8_t bytes[64];
        ssize_t got = 0;
        // Drains the pipe in pieces of up to 64 bytes. This process keeps a write end open, so an
        // empty pipe gives -1 and not end of file; either would end the loop.
        while ((got = ::read(requests_in.get(), bytes, sizeof(bytes))) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                // Repeated bytes merge: three restart bytes read in one pass ask for one restart.
                // Bytes of no known value set nothing.
                requests.secure_attention |= bytes[i] == broker::kSecureAttentionRequest;
                requests.restart |= bytes[i] == broker::kRestartRequest;
                requests.alive |= bytes[i] == broker::kAliveSignal;
            }
        }
        // Runs after a timeout as well, with all flags false, since the children need looking
        // after even when the broker sends nothing.
        loop.tick(requests);
    }
    log_info(kServiceLogTarget, "служба останавливается");
    os::notify_service_stopping();
    loop.stop_children();
    return {};
}

}  // namespace quorvane::service
