// The update box's state, shared by the window and the check and download tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/guarded.h"
#include "net/release/release_info.h"

namespace quorvane::ui {

using net::release::ReleaseInfo;

struct UpdateState {
    // Nothing to show; also after a failed automatic check and a dismissed version.
    struct Idle {};
    struct Checking {
        bool manual = false;
    };
    // A manual check found nothing newer.
    struct UpToDate {};
    struct Available {
        ReleaseInfo release;
        bool manual = false;
    };
    struct Downloading {
        ReleaseInfo release;
        uint64_t received = 0;
    };
    // Downloaded, size and SHA-256 checked.
    struct Ready {
        ReleaseInfo release;
        std::filesystem::path path;
    };
    // A release is present when a download or restart failed.
    struct Failed {
        std::string text;
        std::optional<ReleaseInfo> release;
    };
    using Value = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;

    Value value = Idle{};
};

using SharedUpdateState = std::shared_ptr<Guarded<UpdateState>>;

}  // namespace quorvane::ui
