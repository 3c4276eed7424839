/*
 * Writes a bus configuration into the temporary folder, starts dbus-daemon on it and waits until
 * the daemon reports its address. A failure on the way leaves address_ empty, which ok() reports;
 * the destructor ends a daemon that did start.
 */
#include "support/systemd/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/fixture_process.h"

namespace quorvane::test {

PrivateBus::PrivateBus() {
    const auto socket = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "</policy></busconfig>\n";
    // The daemon prints its address once it listens; the socket's file alone appears before
    // it does, when a connection would still be refused.
    int printed[2];
    if (::pipe2(printed, O_CLOEXEC) != 0) {
        return;
    }
    FixtureCommand command;
    command.argv = {"dbus-daemon", "--config-file=" + config.string(),
                    "--nofork",    "--nopidfile",
                    "--nosyslog",  "--print-address=1"};
    command.stdout_fd = printed[1];
    // The parent's write end is closed right after the start; while it stayed open, a daemon that
    // exited early would not show as end of file and the loop would wait out its minute.
    pid_ = start_fixture_process(command);
    ::close(printed[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The line may arrive in pieces, so they are gathered up to the newline. The deadline covers
    // the whole wait, not each read.
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{printed[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(printed[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(printed[0]);
    // The newline is only the sign of readiness. The address is built from the socket's path,
    // without the guid that the daemon adds to its printed one.
    if (line.find('\n') != std::string::npos) {
        address_ = "unix:path=" + socket.string();
    }
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        end_fixture_process(pid_, false);
    }
}

}  // namespace quorvane::test
