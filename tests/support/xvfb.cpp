#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fixture_process.h"

namespace quorvane::test {

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd lets the server pick a free display and tell us its number.
    FixtureCommand command;
    command.argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                    "-screen",   "0",          screen,
                    "-nolisten", "tcp",        "-noreset"};
    command.keep_fd = fds[1];
    pid_ = start_fixture_process(command);
    close(fds[1]);
    display_ = read_display_number(fds[0], pid_);
    close(fds[0]);
}

Xvfb::~Xvfb() {
    end_fixture_process(pid_, false);
}

std::string read_display_number(int fd, pid_t server) {
    // A loaded machine can take long to start a server; its end (or the pipe closing) is
    // what says that it failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string number;
    while (server > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd waiter{fd, POLLIN, 0};
        if (poll(&waiter, 1, 1000) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            return {};
        }
        if (c == '\n') {
            return ":" + number;
        }
        number.push_back(c);
    }
    return {};
}

int run_with_display(const std::string& display, const std::vector<std::string>& argv) {
    FixtureCommand command;
    command.argv = argv;
    command.env = {{"DISPLAY", display}};
    const pid_t pid = start_fixture_process(command);
    if (pid < 0) {
        return -1;
    }
    const std::optional<int> status = wait_fixture_process(pid, std::chrono::hours(1));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace quorvane::test
