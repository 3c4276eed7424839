// A real host and a real viewer, as two programs on two X displays: the host started with a
// password on a free port, the viewer connected to it by address.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/desktop/run_binary.h"
#include "support/desktop/viewer_statistics.h"

namespace quorvane::test {

struct HostAndViewer {
    std::unique_ptr<QuorvaneChild> host;
    std::unique_ptr<QuorvaneChild> viewer;
};

// Starts the copy of the program at `program` as a host on `host_display` and as a viewer on
// `viewer_display`, each with folders of its own under `home`, and waits until the viewer has
// printed `lines` statistics lines (it shows frames). `host_env` adds to or replaces the host's
// environment. The error says which did not come, with what the program printed.
Result<HostAndViewer> start_host_and_viewer(
    const std::string& program, const std::filesystem::path& home, const std::string& host_display,
    const std::string& viewer_display, size_t lines,
    const std::map<std::string, std::string>& host_env = {});

// What host and viewer did over a while: the processor time each spent, in seconds, and the
// viewer's statistics lines of that while.
struct HostAndViewerWork {
    double host_cpu_seconds = 0;
    double viewer_cpu_seconds = 0;
    std::vector<ViewerStatistics> lines;
};

// Waits `time` and gives what host and viewer did meanwhile.
HostAndViewerWork measure_host_and_viewer(const HostAndViewer& both, std::chrono::seconds time);

}  // namespace quorvane::test
