// A private Xvfb server for tests that need a real X display.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvane::test {

class Xvfb {
  public:
    // Starts Xvfb on a free display number with one screen of the given size.
    explicit Xvfb(int width = 1280, int height = 720);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Reads the ":N" that an X server started with `-displayfd` writes to `fd`; empty when the
// server ends or closes the pipe first.
std::string read_display_number(int fd, pid_t server);

// Runs a shell-free command (argv) with DISPLAY set and returns its exit status.
int run_with_display(const std::string& display, const std::vector<std::string>& argv);

}  // namespace quorvane::test
