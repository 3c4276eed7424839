/*
 * Launches the program with its output on two pipes, either to completion in one call or as a
 * child that a test can watch and signal while it runs. The one-shot call reads the pipes itself
 * and reaps the process afterwards. The child object reads them on a thread of its own, which
 * appends to buffers under a mutex and wakes waiters through a condition variable; its exit code
 * is known only once the process has been reaped.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvane::test {
namespace {

// Argument and environment vectors for execve, kept alive with their texts.
struct ExecVectors {
    std::vector<std::string> env_texts;
    std::vector<std::string> argv_texts;
    std::vector<char*> env;
    std::vector<char*> argv;
};

ExecVectors exec_vectors(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    // An entry is split at its first equals sign, so "A=b=c" becomes name "A" with value "b=c".
    // Going through a map leaves one entry per name after the caller's changes.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr) {
            variables[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
        }
    }
    for (const auto& [name, value] : env) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    ExecVectors vectors;
    for (const auto& [name, value] : variables) {
        vectors.env_texts.push_back(name + "=" + value);
    }
    // Pointers are taken only once the last text is in place: a growing vector moves its strings,
    // and short ones hold their characters inside the object. For the same reason the struct may
    // be moved but not copied.
    for (auto& text : vectors.env_texts) {
        vectors.env.push_back(text.data());
    }
    vectors.env.push_back(nullptr);
    vectors.argv_texts.push_back(QUORVANE_BINARY);
    vectors.argv_texts.insert(vectors.argv_texts.end(), args.begin(), args.end());
    for (auto& text : vectors.argv_texts) {
        vectors.argv.push_back(text.data());
    }
    vectors.argv.push_back(nullptr);
    return vectors;
}

// Starts the program with empty standard input and its output on two pipes.
pid_t start(ExecVectors& vectors, int& out_fd, int& err_fd) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDONLY);
        // dup2 leaves the new descriptor without close-on-exec, so these three survive execve
        // while the original pipe ends close.
        dup2(null, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execve(vectors.argv[0], vectors.argv.data(), vectors.env.data());
        // Reached only when execve fails; _exit skips the exit handlers and unflushed stdio
        // buffers inherited from the parent.
        _exit(127);
    }
    // While the parent held a write end, reading that pipe would never reach its end.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    return child;
}

// Reads both pipes to their ends, handing each piece to `sink` (0: output, 1: error).
template <class Sink>
void drain(int out_fd, int err_fd, Sink sink) {
    // Polling both together keeps the child from blocking on one full pipe while the other is
    // being read.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sink(i, std::string_view(buffer, static_cast<std::size_t>(n)));
            } else {
                // End of stream and a read error both finish this pipe. poll ignores negative
                // descriptors, so the other one goes on alone.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// An exit with 3 gives 3; a death by signal gives -1.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun run_quorvane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
    ExecVectors vectors = exec_vectors(args, env);
    int out_fd = -1;
    int err_fd = -1;
    const pid_t child = start(vectors, out_fd, err_fd);
    ProgramRun run;
    // Draining comes before reaping, because a program with more output than a pipe holds cannot
    // exit until it is read.
    drain(out_fd, err_fd, [&](int stream, std::string_view piece) {
        (stream == 0 ? run.out : run.err).append(piece);
    });
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run.exit_code = exit_code_of(status);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

QuorvaneChild::QuorvaneChild(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    ExecVectors vectors = exec_vectors(args, env);
    int out_fd = -1;
    int err_fd = -1;
    pid_ = start(vectors, out_fd, err_fd);
    reader_ = std::thread([this, out_fd, err_fd] { read_output(out_fd, err_fd); });
}

QuorvaneChild::~QuorvaneChild() {
    // A zero timeout makes one attempt, which reaps a child that has already ended; otherwise it
    // is killed and reaped. The join then returns once both pipes have closed.
    if (!wait_exit(std::chrono::milliseconds(0))) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(30));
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
    // Lets waiters give up at once when no more text can come, instead of sitting out their
    // timeout.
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
    // The whole buffer is searched each time, so a text split over two reads is still found.
    // Closed streams also end the wait, hence the second search, made with the lock still held.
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
    // Until it is reaped, an ended child keeps its process ID; afterwards the number may belong to
    // another process.
    if (!exit_code_) {
        kill(pid_, number);
    }
}

std::optional<int> QuorvaneChild::wait_exit(std::chrono::milliseconds timeout) {
    // The status can be collected only once, so it is stored and later calls return it. Nothing is
    // returned if the child still runs at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = exit_code_of(status);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

}  // namespace quorvane::test
