/*
 * Forks child processes that take on another user's identity and fill a folder with files or with
 * an ever deeper chain of folders. The parent learns the outcome from the exit status, and follows
 * the chain's depth through a counter in memory shared with the child. Children leave through
 * _exit, so they do not run the test program's own exit handlers.
 */
#include "support/desktop/former_owner_leftover.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "os/linux/known_folders.h"

namespace quorvane::test {
namespace {

// In a forked child: becomes `user`, ends with the test process, and works in `folder`; false
// when it cannot. Only async-signal-safe calls: the test process has threads.
bool become(uid_t user, const std::filesystem::path& folder) {
    // The user id changes last, since dropping it gives up the right to change the groups.
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::chdir(folder.c_str()) == 0 &&
           ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
           ::setresuid(user, user, user) == 0;
}

bool ended_well(pid_t child) {
    int status = 0;
    // The check on child comes first: after a failed fork it is -1, and waitpid would then wait
    // for any child.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

std::vector<std::filesystem::path> former_owner_leftovers() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(os::machine_data_folder())) {
        if (entry.path().filename().string().ends_with(".gone")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

bool make_files_as(const std::filesystem::path& folder, uid_t user, int count) {
    const pid_t child = ::fork();
    if (child != 0) {
        return ended_well(child);
    }
    if (!become(user, folder)) {
        ::_exit(3);
    }
    // Names built by hand: snprintf is not async-signal-safe.
    char name[16] = {'f'};
    for (int i = 0; i < count; ++i) {
        int length = 1;
        // Digits come out lowest first, so 12 gives f21, still unique. The length test makes 0
        // yield one digit.
        for (int rest = i; length == 1 || rest > 0; rest /= 10) {
            name[length++] = static_cast<char>('0' + rest % 10);
        }
        name[length] = '\0';
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            ::_exit(1);
        }
        ::close(fd);
    }
    ::_exit(0);
}

GrowingChain::GrowingChain(const std::filesystem::path& folder, uid_t user, int head_start,
                           bool keep_going) {
    // Mapped before the fork, because ordinary memory would be copied and the parent would never
    // see the child's count. If mapping fails, levels_ stays null, so check ok() before calling
    // levels().
    void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return;
    }
    levels_ = new (shared) std::atomic<uint64_t>(0);
    pid_ = ::fork();
    if (pid_ != 0) {
        started_ = pid_ > 0;
        return;
    }
    if (!become(user, folder)) {
        ::_exit(3);
    }
    const auto step = [&] {
        // Counted only once the child stands inside the new folder.
        if (::mkdir("d", 0700) == 0 && ::chdir("d") == 0) {
            levels_->fetch_add(1);
        }
    };
    for (int level = 0; level < head_start; ++level) {
        step();
    }
    if (!keep_going) {
        ::_exit(0);
    }
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        step();
        // Each deadline is 400 µs after the last one, not after the work, so time spent in step
        // does not add up. A carry turns 1000300000 ns into one second and 300000 ns.
        next.tv_nsec += 400000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

GrowingChain::~GrowingChain() {
    end();
    if (levels_ != nullptr) {
        ::munmap(levels_, sizeof(std::atomic<uint64_t>));
    }
}

void GrowingChain::wait() {
    if (pid_ > 0) {
        ended_well(pid_);
        // Forgetting the reaped process keeps a later end() from signalling a reused number.
        pid_ = -1;
    }
}

void GrowingChain::end() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

}  // namespace quorvane::test
