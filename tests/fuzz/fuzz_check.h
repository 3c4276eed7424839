// What the fuzz targets share: stopping with a message when a property does not hold, and
// reading the parameters of a run from the front of the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace quorvane::fuzz {

[[noreturn]] inline void fault(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// Takes bytes from the front of the input; 0 for the ones it does not have.
class InputReader {
  public:
    explicit InputReader(std::span<const uint8_t> input) : rest_(input) {}

    uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    std::span<const uint8_t> rest() const { return rest_; }

  private:
    std::span<const uint8_t> rest_;
};

}  // namespace quorvane::fuzz
