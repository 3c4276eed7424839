/*
 * Runs the process from its raw arguments to its exit code. run_main first answers the password
 * prompt, then starts the log, strips the wait options, waits for the named predecessors, tidies
 * up and picks a role by the first remaining argument. The order matters: a predecessor still
 * running may hold the shared update lock, which would stop this copy from tidying. That lock is a
 * flock on an open descriptor, so it lasts only as long as the returned UniqueFd.
 */
#include "desktop/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "common/system_error.h"
#include "desktop/broker/run_broker.h"
#include "desktop/decimal.h"
#include "desktop/dispatcher.h"
#include "desktop/logger.h"
#include "desktop/mode.h"
#include "desktop/password_prompt/ask_new_password.h"
#include "desktop/password_prompt/run_password_prompt.h"
#include "desktop/service/run_service.h"
#include "desktop/unattended/run_system_host.h"
#include "desktop/update_paths.h"
#include "os/linux/known_folders.h"

namespace quorvane::startup {
namespace {

constexpr std::string_view kTarget = "quorvane";

std::string_view first_of(const Arguments& args) {
    return args.empty() ? std::string_view{} : std::string_view(args.front());
}

// Call only while holding the update lock exclusively, as another copy may be using the folder.
// Errors are ignored, and whatever stays behind can be removed at a later start.
void tidy_up_previous_update() {
    std::error_code ignored;
    if (const auto program = os::own_program_path()) {
        std::filesystem::remove(update::old_exe_path(*program), ignored);
    }
    if (auto folder = update::update_dir()) {
        // remove_all removes links themselves and never follows them.
        std::filesystem::remove_all(*folder, ignored);
    }
}

}  // namespace

UniqueFd tidy_up_as_single_copy() {
    const auto lock_path = update::update_lock_path();
    if (!lock_path) {
        return UniqueFd();
    }
    std::error_code error;
    std::filesystem::create_directories(lock_path->parent_path(), error);
    UniqueFd lock(::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        log_debug(kTarget, "update folder left as it is: {}: {}", lock_path->string(),
                  os_error_text(errno));
        return lock;
    }
    // LOCK_NB makes this a test: any copy holding the lock shared makes it fail at once, and the
    // tidying is skipped.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        tidy_up_previous_update();
    }
    // From alone to shared (or straight to shared beside the running copies).
    while (::flock(lock.get(), LOCK_SH) != 0) {
        // The shared request blocks while another copy tidies under its exclusive lock, and a
        // signal may interrupt that wait.
        if (errno != EINTR) {
            return UniqueFd();
        }
    }
    return lock;
}

CleanedArguments remove_wait_pids(const Arguments& received) {
    CleanedArguments cleaned;
    for (std::size_t i = 0; i < received.size(); ++i) {
        // The option and its value are dropped together, even when the value is no number:
        // "--wait-pid 42 broker" leaves "broker" and pid 42, "--wait-pid x broker" leaves "broker"
        // and no pid. As the last argument it is dropped alone.
        if (received[i] != "--wait-pid") {
            cleaned.args.push_back(received[i]);
            continue;
        }
        if (i + 1 < received.size()) {
            if (auto pid = decimal::decimal_value<std::uint32_t>(received[i + 1])) {
                cleaned.pids.push_back(*pid);
            }
            ++i;
        }
    }
    return cleaned;
}

void wait_for_process(std::uint32_t pid, std::chrono::milliseconds limit) {
    // kill treats 0 and negative numbers as process groups, and a value above the pid_t range
    // would turn negative in the cast.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
        // A pidfd becomes readable when its process ends, and it keeps meaning that process even
        // if the number is reused.
        pollfd entry{fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The remaining time is worked out anew on each turn, so interrupted polls do not
            // stretch the limit. A poll result of 0 is the timeout and ends the wait too.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) >= 0) {
                break;
            }
            if (errno != EINTR) {
                break;
            }
        }
        ::close(fd);
        return;
    }
    if (errno != ENOSYS) {
        return;  // no such process, or no right to watch it
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Kernels without pidfd_open get here. Signal 0 only tests for existence, and EPERM means the
    // process exists but belongs to someone else.
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool tidy_up_wanted(const Arguments& cleaned) {
    static constexpr std::array<std::string_view, 9> kKeep = {
        "broker",    "session",          "service",           "service-host",         "version",
        "--version", "--update-service", "--install-service", "--sync-service-update"};
    if (cleaned.empty()) {
        return true;
    }
    // Only the first argument decides, so a listed word further back does not prevent tidying.
    return std::find(kKeep.begin(), kKeep.end(), cleaned.front()) == kKeep.end();
}

int run_main(int argc, char** argv) {
    name_main_thread();
    // A peer, a parent or a child that goes away must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // With argc 0 the range is empty instead of starting past its end.
    const Arguments received(argv + std::min(argc, 1), argv + argc);
    // The prompt must be the sole argument; it returns before any log, wait or lock is set up.
    if (received.size() == 1 && received.front() == password_prompt::kPromptArgument) {
        return password_prompt::run_password_prompt();
    }

    logger::install_process_logger(received);

    const CleanedArguments cleaned = remove_wait_pids(received);
    for (std::uint32_t pid : cleaned.pids) {
        wait_for_process(pid, kPredecessorWait);
    }
    // Held until the process ends.
    const UniqueFd update_lock =
        tidy_up_wanted(cleaned.args) ? tidy_up_as_single_copy() : UniqueFd();

    // A view into cleaned.args, which must stay unchanged while it is compared.
    const std::string_view first = first_of(cleaned.args);
    Status result;
    if (first == "broker") {
        result = broker::run_broker(cleaned.args);
    } else if (first == "service") {
        result = service::run_service();
    } else if (first == "service-host") {
        result = unattended::run_system_host_role();
    } else {
        result = dispatch::dispatch_command(cleaned.args);
    }
    // Roles report failure through the Status, which becomes one log entry and exit code 1.
    if (!result) {
        log_error(kTarget, "{}", result.error().full());
        return 1;
    }
    return 0;
}

}  // namespace quorvane::startup
