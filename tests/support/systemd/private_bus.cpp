#include "support/systemd/private_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/fixture_process.h"

namespace quorvane::test {

PrivateBus::PrivateBus() {
    const auto socket = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "</policy></busconfig>\n";
    FixtureCommand command;
    command.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                    "--nosyslog"};
    pid_ = start_fixture_process(command);
    // Wait for the socket: the daemon creates it once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0) {
            address_ = "unix:path=" + socket.string();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        end_fixture_process(pid_, false);
    }
}

}  // namespace quorvane::test
