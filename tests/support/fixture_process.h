// Child processes that the test fixtures start (X servers, PulseAudio, the built program,
// command-line helpers). Each goes with the test process, even when a time limit kills the
// test with SIGKILL: the child asks for a parent-death signal between fork and exec, and ends
// at once if its parent died before it asked. A child can also lead a process group of its
// own, so that whatever it starts is ended with it.
//
// Everything between fork and exec is async-signal-safe: the test process has threads.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::test {

struct FixtureCommand {
    // argv[0] without a '/' is looked up in PATH.
    std::vector<std::string> argv;
    // Replaces or adds variables of this process's environment; an empty value removes one.
    // TMPDIR is the test process's temporary folder unless given here.
    std::map<std::string, std::string> env;
    // Descriptors for the child's standard streams; -1 is /dev/null.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // One more descriptor the child keeps under its number (a server's -displayfd); all
    // others are closed.
    int keep_fd = -1;
    // Whether the child leads a new process group (ended as a whole by end_fixture_process).
    bool own_group = false;
    // The user the child runs as (its group the same number, no supplementary groups), set
    // before exec by a test that runs as root; unset: this process's user.
    std::optional<uid_t> user;
    // What the child receives when the thread that started it ends: SIGTERM lets a server
    // remove its sockets and lock files; SIGKILL for a program whose ending is under test;
    // 0 for a child that is meant to outlive the test process.
    int death_signal = SIGTERM;
};

// Starts the command and returns once the program runs: its pid, or -1 when it could not be
// started (the program missing, the user not taken, the exec refused), with the reason in
// `why_not` when given; such a child is collected before the return. A program run as another
// user is run from a descriptor opened by this process, so that the user need not reach it by
// its path (it must be a compiled program, not a script).
pid_t start_fixture_process(const FixtureCommand& command, std::string* why_not = nullptr);

// Sends `signal` to the child (to its whole group when `group`), waits up to `grace` for it
// to end, then kills it and reaps it. With `group`, also whatever it started, in its group or
// not (found while it runs), is killed. Its wait status, or -1.
int end_fixture_process(pid_t pid, bool group, int signal = SIGTERM,
                        std::chrono::milliseconds grace = std::chrono::seconds(30));

// Waits up to `limit` for the child to end and reaps it, without killing it: its wait status,
// or nothing while it still runs.
std::optional<int> wait_fixture_process(pid_t pid, std::chrono::milliseconds limit);

// Whether the process has ended (a zombie that nobody reaps counts as ended); for processes
// the test did not start itself.
bool process_gone(pid_t pid);

// The full path of a program found in PATH, or an empty text.
std::string find_program(const std::string& name);

}  // namespace quorvane::test
