// The console progress line of a download: "\rСкачивается: N%   ", written
// again only when the whole percentage changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace quorvane::update {

class DownloadProgress {
  public:
    using Write = std::function<void(std::string_view)>;
    explicit DownloadProgress(Write write) : write_(std::move(write)) {}

    // received × 100 / max(total, 1); the first report always prints.
    void operator()(uint64_t received, uint64_t total);

  private:
    Write write_;
    std::atomic<uint64_t> last_{std::numeric_limits<uint64_t>::max()};
};

}  // namespace quorvane::update
