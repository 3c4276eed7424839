// The program-replacement file layer with faults on request: the real files,
// except that a chosen operation fails with a chosen error number.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/update/update_files.h"

namespace quorvane::test {

class FaultyUpdateFiles final : public update::UpdateFiles {
  public:
    enum class Operation { Remove, Rename, WriteNew };

    // The `nth` call (from 1) of `operation` fails with `error`.
    void fail_at(Operation operation, int nth, int error) {
        operation_ = operation;
        nth_ = nth;
        error_ = error;
    }
    // Every call, in order, as "remove <name>", "rename <from> <to>", "write <name>".
    const std::vector<std::string>& calls() const { return calls_; }

    int remove(const std::filesystem::path& path) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int write_new(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                  mode_t mode) override;

  private:
    int injected(Operation operation);

    Operation operation_ = Operation::Remove;
    int nth_ = 0;
    int error_ = 0;
    int counts_[3] = {0, 0, 0};
    std::vector<std::string> calls_;
};

}  // namespace quorvane::test
