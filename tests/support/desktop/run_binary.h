// Runs the built quorvane program as a child and collects what it printed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

struct ProgramRun {
    int exit_code = -1;  // -1 when it did not end by itself
    std::string out;
    std::string err;
    // User and system processor time the program used.
    double cpu_seconds = 0;
};

// How often `part` occurs in `text` (what a program printed).
size_t occurrences(const std::string& text, const std::string& part);

// User and system processor time of a running process so far, in seconds (0 when it cannot be
// read).
double process_cpu_seconds(pid_t pid);

// Resident memory of a running process, in bytes (0 when it cannot be read).
double process_rss_bytes(pid_t pid);

// The highest resident memory of a running process, looked at every 50 ms from construction
// until `stop`, which gives it in bytes (at least `from`).
class PeakRss {
  public:
    PeakRss(pid_t pid, double from);
    ~PeakRss();
    PeakRss(const PeakRss&) = delete;
    PeakRss& operator=(const PeakRss&) = delete;
    double stop();

  private:
    pid_t pid_;
    std::atomic<bool> going_{true};
    double peak_;
    std::thread sampler_;
};

// `env` entries replace or add variables of this process's environment; an
// empty value removes the variable. Standard input is empty.
ProgramRun run_quorvane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

// The same for a copy of the program (or any program) at `binary`.
ProgramRun run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {});

// The program running beside the test: its output is collected as it comes, and it is killed
// (SIGKILL) and reaped when the object goes, if it has not ended by then.
class QuorvaneChild {
  public:
    // Same `env` rules as run_quorvane.
    QuorvaneChild(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});
    // A copy of the program at `binary`; `keep_fd`, when not -1, is one more descriptor the
    // program gets under its number (a service's end of a pipe, say).
    QuorvaneChild(const std::string& binary, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, int keep_fd = -1);
    ~QuorvaneChild();
    QuorvaneChild(const QuorvaneChild&) = delete;
    QuorvaneChild& operator=(const QuorvaneChild&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard error (or output) holds `text`; false when the time passes or the
    // program ends first.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);

    void send_signal(int number);
    // The exit code once the program has ended (-1 when a signal ended it); nothing when it
    // still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    bool wait_for(const std::string& text, bool error, std::chrono::milliseconds timeout);
    void read_output(int out_fd, int err_fd);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
};

}  // namespace quorvane::test
