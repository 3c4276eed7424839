// Whether this run takes the test-only settings of its environment (QUORVANE_TEST_MACHINE_ROOT,
// QUORVANE_TEST_ID_SERVERS, QUORVANE_UPDATE_SITE, ...): only a build made with them, and never
// the copy installed as the system service, whatever its environment holds. Test runs use
// the program of the build tree (or copies of it under a test's own machine root).
#pragma once

#include <string_view>

namespace quorvane {

// Where the service's copy of the program is installed on a real machine.
inline constexpr std::string_view kInstalledProgramFolder = "/opt/quorvane/";

// The rule for a program at `executable` (its resolved path; empty when unknown).
bool test_overrides_allowed(bool built_with_overrides, std::string_view executable);

// The rule for this process, decided once.
bool test_overrides_active();

}  // namespace quorvane
