/*
 * Prints a download's percentage, exchanging the last value atomically so that repeats stay
 * silent; 1 of 3 bytes gives 33.
 */
#include "desktop/update/progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::update {

void DownloadProgress::operator()(uint64_t received, uint64_t total) {
    const uint64_t percent = received * 100 / std::max<uint64_t>(total, 1);
    if (last_.exchange(percent) == percent) {
        return;
    }
    write_(fmt::format("\rСкачивается: {}%   ", percent));
}

}  // namespace quorvane::update
