// What a former owner of the system host leaves in its folder for the next hand-over, made by
// processes of that user's as the user would make it: files by the many, and a chain of
// folders that a process still working inside keeps extending.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorvane::test {

// Former owners' folders still waiting in the machine data folder for their removal.
std::vector<std::filesystem::path> former_owner_leftovers();

// Makes `count` empty files at the top of `folder` in a process of `user`'s; whether all were
// made. The test process must be root.
bool make_files_as(const std::filesystem::path& folder, uid_t user, int count);

// A process of `user`'s extending a chain of folders inside `folder`: first `head_start` levels
// as fast as it goes, then (with `keep_going`) one level every 400 µs for as long as it lives,
// trying again whenever it cannot. It goes with the object, or with the test process.
class GrowingChain {
  public:
    GrowingChain(const std::filesystem::path& folder, uid_t user, int head_start, bool keep_going);
    ~GrowingChain();
    GrowingChain(const GrowingChain&) = delete;
    GrowingChain& operator=(const GrowingChain&) = delete;

    // Whether the process started.
    bool ok() const { return started_; }
    // The levels made so far.
    uint64_t levels() const { return levels_->load(); }
    // Waits until the process ends by itself (without `keep_going`, after its head start).
    void wait();
    // Ends the process at once.
    void end();

  private:
    pid_t pid_ = -1;
    bool started_ = false;
    std::atomic<uint64_t>* levels_ = nullptr;
};

}  // namespace quorvane::test
