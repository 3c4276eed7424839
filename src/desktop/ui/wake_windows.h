// The contents of the two wake windows: "Пробуждение компьютера", which edits and saves the
// selected computer's wake profile, and "Как включить WOL", the fixed how-to. GUI thread.
#pragma once

#include "desktop/ui/wake_panel.h"

namespace quorvane::ui {

// The settings form for one frame; edits change the panel's profile and set `edited`, and
// "Сохранить" validates and stores it ("Настройки сохранены", or the error's own message).
void wake_settings_form(WakePanel& panel);

// The adapters the host reported and the MAC field.
void wake_adapter_list(WakePanel& panel);

void wake_howto_window();

}  // namespace quorvane::ui
