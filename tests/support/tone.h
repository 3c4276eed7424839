// Test sounds and rough measures of them: a stereo sine, its level and its frequency.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace quorvane::test {

// `frames` frames of interleaved stereo: a sine of `frequency` Hz at 48 kHz, the same on
// both channels, starting at frame `first`.
inline std::vector<float> stereo_sine(size_t frames, double frequency, float amplitude = 0.5F,
                                      size_t first = 0) {
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first + i) / 48000.0;
        const auto value =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    return samples;
}

// Root mean square of every sample.
inline double rms(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The frequency of the left channel estimated from its rising zero crossings.
inline double left_frequency(std::span<const float> samples) {
    size_t crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 2; i + 1 < samples.size(); i += 2) {
        if (samples[i - 2] < 0.0F && samples[i] >= 0.0F) {
            if (crossings == 0) {
                first = i / 2;
            }
            last = i / 2;
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0.0;
    }
    return static_cast<double>(crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

// What the loud 10 ms windows of a recording hold: how many there are, and their median
// level and frequency. Gaps (silence from an underrun, a late packet) do not disturb it.
struct LoudSound {
    size_t windows = 0;
    double level = 0.0;
    double frequency = 0.0;
};

inline LoudSound measure_loud(std::span<const float> samples, double floor) {
    constexpr size_t kWindow = 480 * 2;
    std::vector<double> levels;
    std::vector<double> frequencies;
    for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        const auto window = samples.subspan(at, kWindow);
        const double level = rms(window);
        if (level > floor) {
            levels.push_back(level);
            frequencies.push_back(left_frequency(window));
        }
    }
    auto median = [](std::vector<double>& values) {
        if (values.empty()) {
            return 0.0;
        }
        std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                         values.end());
        return values[values.size() / 2];
    };
    return {levels.size(), median(levels), median(frequencies)};
}

}  // namespace quorvane::test
