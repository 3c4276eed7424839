// Runs the built quorvane program as a child and collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvane::test {

struct ProgramRun {
    int exit_code = -1;  // -1 when it did not end by itself
    std::string out;
    std::string err;
    // User and system processor time the program used.
    double cpu_seconds = 0;
};

// `env` entries replace or add variables of this process's environment; an
// empty value removes the variable. Standard input is empty.
ProgramRun run_quorvane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

}  // namespace quorvane::test
