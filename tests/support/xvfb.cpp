#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

pid_t spawn(const std::vector<std::string>& argv, int keep_fd, const char* display) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (display != nullptr) {
        setenv("DISPLAY", display, 1);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (keep_fd < 0) {
        dup2(null_fd, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) {
            close(fd);
        }
    }
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd lets the server pick a free display and tell us its number.
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                  "tcp", "-noreset"},
                 fds[1], nullptr);
    close(fds[1]);
    std::string number;
    pollfd waiter{fds[0], POLLIN, 0};
    while (poll(&waiter, 1, 10000) > 0) {
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        return;
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

int run_with_display(const std::string& display, const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv, -1, display.c_str());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvane::test
