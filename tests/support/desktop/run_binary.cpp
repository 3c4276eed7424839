/*
 * Starts programs with both output streams on pipes and gathers what they print. A blocking run
 * drains the pipes on the calling thread and then reaps the child, while QuorvaneChild drains them
 * on a reader thread into strings guarded by a mutex, with a condition variable waking whoever
 * waits for text. Both paths share start, drain and exit_code_of. The remaining functions read
 * memory and processor time of a live process from its `status` and `stat` files.
 */
#include "support/desktop/run_binary.h"

#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/fixture_process.h"
#include "support/process_tree.h"

namespace quorvane::test {
namespace {

// How long an ended program's pipes are read on for its last output, when something it started
// still holds them open.
constexpr std::chrono::seconds kLastOutputWait{2};

// Starts the program with empty standard input and its output on two pipes. It leads a
// process group of its own, so that what it starts is ended with it, and it is killed when
// the test process goes.
pid_t start(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int& out_fd, int& err_fd,
            int keep_fd = -1) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    FixtureCommand command;
    command.argv.push_back(binary);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = env;
    command.stdout_fd = out_pipe[1];
    command.stderr_fd = err_pipe[1];
    command.keep_fd = keep_fd;
    command.own_group = true;
    // The kernel ties this signal to the thread that forks, so the thread calling this must
    // outlive the program.
    command.death_signal = SIGKILL;
    std::string why_not;
    const pid_t child = start_fixture_process(command, &why_not);
    if (child < 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        throw std::runtime_error(why_not);
    }
    // The parent's copies of the write ends must go, or the reads in drain would never see the end
    // of the streams.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    return child;
}

// Reads both pipes to their ends, handing each piece to `sink` (0: output, 1: error).
template <class Sink>
void drain(int out_fd, int err_fd, Sink sink) {
    // Takes over both descriptors and closes each at its end. poll skips entries whose descriptor
    // is -1, so one stream can finish long before the other.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Not a test for POLLIN alone: a hang-up also has to lead to read, which gives the
            // remaining bytes first and then 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sink(i, std::string_view(buffer, static_cast<std::size_t>(n)));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// A normal exit with 3 gives 3; an end by signal has no exit code and gives -1.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun run_quorvane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
    return run_program(QUORVANE_BINARY, args, env);
}

ProgramRun run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
    int out_fd = -1;
    int err_fd = -1;
    const pid_t child = start(binary, args, env, out_fd, err_fd);
    ProgramRun run;
    // Draining comes before the wait: a child that fills a pipe nobody reads would block and never
    // end. It returns once nobody holds the write ends, including processes the program started.
    drain(out_fd, err_fd, [&](int stream, std::string_view piece) {
        (stream == 0 ? run.out : run.err).append(piece);
    });
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    // Whatever it started and left running goes with it.
    kill(-child, SIGKILL);
    run.exit_code = exit_code_of(status);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    // 1 s and 500000 µs become 1.5; user and system time are added.
    run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

QuorvaneChild::QuorvaneChild(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env)
    : QuorvaneChild(QUORVANE_BINARY, args, env) {}

QuorvaneChild::QuorvaneChild(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, int keep_fd) {
    int out_fd = -1;
    int err_fd = -1;
    pid_ = start(binary, args, env, out_fd, err_fd, keep_fd);
    // Started in the body, not the initializer list: the thread uses the mutex and strings, which
    // are declared after `reader_` and must exist first.
    reader_ = std::thread([this, out_fd, err_fd] { read_output(out_fd, err_fd); });
}

QuorvaneChild::~QuorvaneChild() {
    // A zero wait reaps a program that has already ended. Either branch then kills the whole group
    // before the join below, because the reader finishes only when the pipes' write ends are
    // closed.
    if (!wait_exit(std::chrono::milliseconds(0))) {
        end_fixture_process(pid_, true, SIGKILL, std::chrono::milliseconds(0));
    } else {
        kill(-pid_, SIGKILL);  // what it started and left running
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void QuorvaneChild::read_output(int out_fd, int err_fd) {
    drain(out_fd, err_fd, [&](int stream, std::string_view piece) {
        std::lock_guard lock(mutex_);
        (stream == 0 ? out_ : err_).append(piece);
        changed_.notify_all();
    });
    // Set under the lock, so a waiter cannot test the flag, miss this change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
}

std::string QuorvaneChild::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string QuorvaneChild::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool QuorvaneChild::wait_for(const std::string& text, bool error,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The closed streams end the wait early, as no more text can come. The text is therefore
    // looked for again, still under the lock, to tell a match from an end. Text printed before the
    // call counts at once.
    return changed_.wait_for(lock, timeout, [&] {
        return (error ? err_ : out_).find(text) != std::string::npos || streams_closed_;
    }) && (error ? err_ : out_).find(text) != std::string::npos;
}

bool QuorvaneChild::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(text, true, timeout);
}

bool QuorvaneChild::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(text, false, timeout);
}

void QuorvaneChild::send_signal(int number) {
    // Once the program is reaped its pid may belong to another process, so nothing is sent.
    if (!exit_code_) {
        kill(pid_, number);
    }
}

std::optional<int> QuorvaneChild::wait_exit(std::chrono::milliseconds timeout) {
    // The wait status can be collected only once, so the code is kept and later calls return it at
    // once.
    if (!exit_code_) {
        if (auto status = wait_fixture_process(pid_, timeout)) {
            exit_code_ = exit_code_of(*status);
            // What it wrote before it ended may still wait in the pipes: read to their end, as
            // a terminal shows a program's last line, unless something it started holds them.
            std::unique_lock lock(mutex_);
            // This comes on top of `timeout`: even a call with 0 can take up to kLastOutputWait
            // when the program has ended but its pipes are still held. The lock is released while
            // waiting, so the reader can append.
            changed_.wait_for(lock, kLastOutputWait, [&] { return streams_closed_; });
        }
    }
    return exit_code_;
}

double process_rss_bytes(pid_t pid) {
    std::istringstream status(process_file(pid, "status").value_or(std::string()));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // The kernel gives kilobytes: "VmRSS:   2048 kB" becomes 2097152. stod skips the
            // leading blanks and stops at the unit.
            return std::stod(line.substr(6)) * 1024;
        }
    }
    return 0;
}

PeakRss::PeakRss(pid_t pid, double from) : pid_(pid), peak_(from) {
    // `peak_` is not atomic: only the sampler touches it while it runs, and stop reads it after
    // the join.
    sampler_ = std::thread([this] {
        while (going_.load()) {
            peak_ = std::max(peak_, process_rss_bytes(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

PeakRss::~PeakRss() {
    stop();
}

double PeakRss::stop() {
    // Can be called again, as the destructor does after an explicit stop: the thread is then no
    // longer joinable and the same peak is returned. The join may wait out the sampler's current
    // 50 ms sleep.
    going_ = false;
    if (sampler_.joinable()) {
        sampler_.join();
    }
    return peak_;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

double process_cpu_seconds(pid_t pid) {
    const std::string text = process_file(pid, "stat").value_or(std::string());
    // The command name may itself hold spaces and parentheses, so only the last ')' marks its end.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > text.size()) {
        return 0;
    }
    // The fields after the command name, which ends with the last ')': utime and stime are
    // the 14th and 15th of the line.
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off with the
    // text before.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stod(field);
        }
    }
    // At 100 ticks a second, utime 150 and stime 50 give 2 seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace quorvane::test
