/*
 * Takes one unit through enabling, starting, stopping and a failed start, using a fake systemd on
 * a private bus. The fake keeps the unit's state, which is read back after each step, and a log of
 * the requests it received, which shows what was sent and in which order.
 */
#include "os/systemd/systemd_manager.h"

#include <gtest/gtest.h>

#include "support/systemd/fake_systemd.h"
#include "support/systemd/private_bus.h"

namespace quorvane::os {
namespace {

constexpr const char* kUnit = "quorvane-input.service";

TEST(SystemdManager, UnitsAreEnabledStartedAndStoppedThroughTheManager) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::FakeSystemd systemd(bus.address());
    ASSERT_TRUE(systemd.ok());
    auto manager = open_systemd_manager(bus.address());
    ASSERT_TRUE(manager) << manager.error().full();

    // A unit not yet enabled has an empty state; that is a value, not an error.
    EXPECT_EQ(*(*manager)->unit_state(kUnit), "");
    ASSERT_TRUE((*manager)->reload());
    ASSERT_TRUE((*manager)->enable_unit(kUnit));
    EXPECT_EQ(*(*manager)->unit_state(kUnit), "inactive");
    ASSERT_TRUE((*manager)->start_unit(kUnit));
    EXPECT_EQ(*(*manager)->unit_state(kUnit), "active");
    ASSERT_TRUE((*manager)->stop_unit(kUnit));
    EXPECT_EQ(*(*manager)->unit_state(kUnit), "inactive");

    // A unit that fails to come up is an error, not a queued job.
    systemd.fail_next_starts(1);
    const auto started = (*manager)->start_unit(kUnit);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().full(), "systemd: quorvane-input.service — failed");
    // The failed start is logged too, while reading a state leaves no entry.
    EXPECT_EQ(
        systemd.calls(),
        (std::vector<std::string>{
            "Reload", "EnableUnitFiles quorvane-input.service", "StartUnit quorvane-input.service",
            "StopUnit quorvane-input.service", "StartUnit quorvane-input.service"}));

    // Here the request itself is refused, so the error names the method; the failed start above
    // names the unit and its result.
    const auto unknown = (*manager)->start_unit("other.service");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().full().starts_with("systemd: StartUnit: Unit not found."))
        << unknown.error().full();
}

}  // namespace
}  // namespace quorvane::os
