// The update box's state, shared between the GUI thread and the update tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "net/release/release_info.h"

namespace quorvane::ui {

namespace update_state {
using quorvane::net::release::ReleaseInfo;

// Nothing to show; also after a failed automatic check and after a dismissed version.
struct Idle {};
// A check runs; `manual` when the user asked for it.
struct Checking {
    bool manual = false;
};
// A manual check found nothing newer.
struct UpToDate {};
// A newer build is offered.
struct Available {
    ReleaseInfo release;
    bool manual = false;
};
// The build is being downloaded; `received` counts body bytes so far.
struct Downloading {
    ReleaseInfo release;
    uint64_t received = 0;
};
// The build was downloaded and checked and lies at `path`.
struct Ready {
    ReleaseInfo release;
    std::filesystem::path path;
};
// "Перезапустить и обновить" was pressed: the download is being checked against the signed
// version list before the program is replaced.
struct Verifying {
    ReleaseInfo release;
    std::filesystem::path path;
};
// The last check, download or restart failed; `release` is there when a download or a
// restart failed.
struct Failed {
    std::string text;
    std::optional<ReleaseInfo> release;
};
}  // namespace update_state

using UpdateState =
    std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                 update_state::Available, update_state::Downloading, update_state::Ready,
                 update_state::Verifying, update_state::Failed>;

}  // namespace quorvane::ui
