// The command dispatcher: service switches first, then the runtime and the
// settings, help and version, the command words, and otherwise the mode runner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/command_line.h"
#include "desktop/config.h"

namespace quorvane::dispatch {

using command_line::Arguments;

// The first service switch present anywhere, in the order they are tested.
std::optional<std::string_view> service_switch(const Arguments& args);
// The "--server" value for this run, else the settings' server.
std::string effective_server(const Arguments& args, const config::Config& settings);
// This PC's name as viewers see it: the host name, else /etc/hostname, else "Компьютер".
std::string this_computer_name();

Status dispatch_command(const Arguments& args);

}  // namespace quorvane::dispatch
