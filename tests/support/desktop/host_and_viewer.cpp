/*
 * Brings up one host and one viewer and measures what they cost. The host picks its own port, so
 * the port is read out of the line it prints on standard error and handed to the viewer as a
 * loopback address. From then on the viewer's growing standard error is the only sign of progress:
 * its statistics lines show that frames arrive, and measure_host_and_viewer later cuts out the
 * lines of its own time span.
 */
#include "support/desktop/host_and_viewer.h"

#include <chrono>
#include <thread>

#include "support/desktop/program_environment.h"

namespace quorvane::test {

using namespace std::chrono_literals;

Result<HostAndViewer> start_host_and_viewer(const std::string& program,
                                            const std::filesystem::path& home,
                                            const std::string& host_display,
                                            const std::string& viewer_display, size_t lines,
                                            const std::map<std::string, std::string>& host_env) {
    const std::string password = "bench-password";
    HostAndViewer both;
    auto environment = private_program_environment(home / "host", host_display);
    for (const auto& [name, value] : host_env) {
        // Assignment, not insert, so a test's value wins over the private default of the same
        // name.
        environment[name] = value;
    }
    both.host = std::make_unique<QuorvaneChild>(
        program, std::vector<std::string>{"host", "--port", "0", "--password", password},
        environment);
    const std::string listening = "жду подключений на UDP 0.0.0.0:";
    if (!both.host->wait_for_err(listening, 30s)) {
        // Returning early destroys `both`, which kills whatever was already started.
        return failf("the host did not start:\n{}", both.host->err());
    }
    const std::string host_err = both.host->err();
    // The wait above succeeded and the collected text only grows, so the search cannot miss. From
    // "...0.0.0.0:41234\n" the port is "41234".
    const size_t at = host_err.find(listening) + listening.size();
    const std::string port = host_err.substr(at, host_err.find('\n', at) - at);
    both.viewer = std::make_unique<QuorvaneChild>(
        program, std::vector<std::string>{"connect", "127.0.0.1:" + port, "--password", password},
        private_program_environment(home / "viewer", viewer_display));
    const auto shown_by = std::chrono::steady_clock::now() + 60s;
    while (viewer_statistics(both.viewer->err()).size() < lines) {
        if (std::chrono::steady_clock::now() > shown_by) {
            return failf("the viewer shows no frames:\n{}", both.viewer->err());
        }
        std::this_thread::sleep_for(50ms);
    }
    return both;
}

HostAndViewerWork measure_host_and_viewer(const HostAndViewer& both, std::chrono::seconds time) {
    const size_t lines_before = viewer_statistics(both.viewer->err()).size();
    const double host_before = process_cpu_seconds(both.host->pid());
    const double viewer_before = process_cpu_seconds(both.viewer->pid());
    std::this_thread::sleep_for(time);
    HostAndViewerWork work;
    work.host_cpu_seconds = process_cpu_seconds(both.host->pid()) - host_before;
    work.viewer_cpu_seconds = process_cpu_seconds(both.viewer->pid()) - viewer_before;
    auto lines = viewer_statistics(both.viewer->err());
    // With 3 lines before the sleep and 8 after, the last 5 are kept.
    work.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end());
    return work;
}

}  // namespace quorvane::test
