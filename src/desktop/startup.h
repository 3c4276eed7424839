// The program's entry: prepares the process (log, predecessor wait, tidy-up of
// a previous self-update) and hands over to the role named by the first
// argument. It owns the exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "desktop/command_line.h"

namespace quorvane::startup {

using command_line::Arguments;

inline constexpr std::chrono::milliseconds kPredecessorWait{15000};

struct CleanedArguments {
    Arguments args;                   // without any "--wait-pid" and its value
    std::vector<std::uint32_t> pids;  // the values that parsed, in order
};
CleanedArguments remove_wait_pids(const Arguments& received);
// Waits until the process has ended or the limit has passed; failures are ignored.
void wait_for_process(std::uint32_t pid, std::chrono::milliseconds limit);

// Whether the files of a previous self-update are removed at this start.
bool tidy_up_wanted(const Arguments& cleaned);

// Takes the update folder's lock (update_lock_path) shared and gives it back to be held while
// the process runs. Only when it could take that lock alone first, that is when no other copy
// of the program runs (one with a download in progress or ready among them), it removes what a
// previous self-update left: the ".old" program and the update folder. A copy that then hands
// over to a running one has touched nothing; without the lock nothing is tidied.
UniqueFd tidy_up_as_single_copy();

int run_main(int argc, char** argv);

}  // namespace quorvane::startup
