// A private temporary folder removed with everything in it when the object goes.
//
// All folders of one test process live under one folder of that process, which a small
// watcher process removes once the test process has ended, however it ended: a test that a
// time limit kills leaves nothing behind in the temporary folder either.
#pragma once

#include <filesystem>

namespace quorvane::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A machine root (in place of /) that other users may pass through to its run/ folder, as
// through /run: the tests' own temporary folders are private. Removed with everything in it.
struct PassableMachineRoot {
    PassableMachineRoot();
    ~PassableMachineRoot();
    PassableMachineRoot(const PassableMachineRoot&) = delete;
    PassableMachineRoot& operator=(const PassableMachineRoot&) = delete;

    std::filesystem::path path;
};

// The folder of this test process that holds its temporary folders (made at the first call).
// Children that the fixtures start get it as their TMPDIR.
const std::filesystem::path& process_temp_root();

}  // namespace quorvane::test
