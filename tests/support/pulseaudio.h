// A private PulseAudio server for tests that need real sound devices: started as a child
// with its own runtime and home folders (root is allowed), one null sink "speakers" at
// 48 kHz that is the default sink (its monitor is the default source), and the native
// protocol on a Unix socket without cookies. While the object lives, PULSE_SERVER points
// this process at it. A test skips itself when the server cannot start:
//
//     PulseAudioServer pulse;
//     if (!pulse.ok()) GTEST_SKIP() << pulse.why_not();
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::test {

class PulseAudioServer {
  public:
    PulseAudioServer();
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    bool ok() const { return pid_ > 0 && why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }
    // "unix:<socket>", the value of PULSE_SERVER.
    const std::string& server() const { return server_; }
    pid_t pid() const { return pid_; }

    // Adds a null sink with this description; its module index, or nothing on failure.
    std::optional<int> add_sink(const std::string& name, const std::string& description);
    // Unloads a module (a sink added above disappears with its streams).
    bool unload(int module);

    // Runs pactl against this server; its exit status and standard output.
    int pactl(const std::vector<std::string>& arguments, std::string* output = nullptr);

  private:
    TempDir folder_;
    pid_t pid_ = -1;
    std::string server_;
    std::string why_not_;
    std::optional<ScopedEnv> pulse_server_env_;
};

}  // namespace quorvane::test
