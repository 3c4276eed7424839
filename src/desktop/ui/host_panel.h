// The body of the settings tab's "Доступ к этому компьютеру": ID and one-time password, the
// link to the ID servers, the LAN address, the permanent password, autostart and the two
// service switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvane::ui {

struct MainApp;

inline constexpr size_t kMinPermanentPasswordChars = 8;

void host_panel(MainApp& app);

// Sets (a text) or removes (nothing) the permanent password in the settings and the
// in-process host; false with the reason in `error_line` when it cannot.
bool apply_permanent_password(MainApp& app, std::optional<std::string_view> text);

// The draft without white space, refused with "Пароль должен быть не короче 8 символов" when
// fewer than 8 characters remain.
Result<std::string> checked_permanent_draft(std::string_view draft);

// The wrong-password line: "только что" under a minute, else whole minutes.
std::string wrong_password_text(std::string_view peer, uint64_t seconds);

}  // namespace quorvane::ui
