/*
 * Picks the statistics lines out of a mixed log by matching each whole line against one pattern,
 * and turns the six captured numbers into a record.
 */
#include "support/desktop/viewer_statistics.h"

#include <regex>
#include <sstream>

namespace quorvane::test {

std::vector<ViewerStatistics> viewer_statistics(const std::string& log) {
    static const std::regex line_form(
        R"(^\[ *[0-9.]+\] ([0-9]+) к/с, ([0-9.]+) Мбит/с, задержка ср\. ([0-9.]+) / макс\. )"
        R"(([0-9.]+) мс, кодер ([0-9.]+) мс, декодер ([0-9.]+) мс$)");
    std::vector<ViewerStatistics> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        // A last line still being written lacks its ending and is skipped until a later call sees
        // it whole.
        if (!std::regex_match(line, match, line_form)) {
            continue;
        }
        // Captures fill the fields by position, so their orders must agree.
        found.push_back(ViewerStatistics{std::stod(match[1]), std::stod(match[2]),
                                         std::stod(match[3]), std::stod(match[4]),
                                         std::stod(match[5]), std::stod(match[6])});
    }
    return found;
}

}  // namespace quorvane::test
