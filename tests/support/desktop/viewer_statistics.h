// The viewer window's once-a-second statistics lines, read back from a log.
#pragma once

#include <string>
#include <vector>

namespace quorvane::test {

struct ViewerStatistics {
    double frames_per_second = 0;
    double megabits_per_second = 0;
    double delay_average_ms = 0;
    double delay_max_ms = 0;
    double encode_ms = 0;
    double decode_ms = 0;
};

// Every statistics line of `log`, in order.
std::vector<ViewerStatistics> viewer_statistics(const std::string& log);

}  // namespace quorvane::test
