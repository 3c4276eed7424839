// The one text a finished service job leaves for the main window, and the slot it waits in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"

namespace quorvane::ui {

using ServiceJobResult = std::string;

// At most one pending result: a finished job replaces an unread one.
using ServiceResultSlot = std::shared_ptr<Guarded<std::optional<ServiceJobResult>>>;

inline constexpr std::string_view kSystemHostEnabledPrefix = "Системный хост включён.";
inline constexpr std::string_view kServiceUpdatedPrefix = "Системная служба обновлена";

// A success text turns into the green line, anything else into the red one.
inline bool service_result_succeeded(std::string_view text) {
    return text.starts_with(kSystemHostEnabledPrefix) || text.starts_with(kServiceUpdatedPrefix);
}

}  // namespace quorvane::ui
