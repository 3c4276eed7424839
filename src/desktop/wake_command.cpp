/*
 * Finds a saved computer's wake profile in the user's config folder, hands it to the wake client
 * and prints the answer; failures return as the status and print nothing here.
 */
#include "desktop/wake_command.h"

#include <cstdio>

#include "net/servers.h"
#include "net/wol/wake_client.h"
#include "net/wol/wake_store.h"
#include "os/linux/known_folders.h"

namespace quorvane::dispatch {

asio::awaitable<Status> wake_command(command_line::Arguments args, std::string server) {
    if (args.size() < 2) {
        co_return fail("укажите ID или адрес компьютера");
    }
    // The folder the viewer keeps its wake file in.
    auto folder = os::user_config_folder();
    if (!folder) {
        co_return fail(std::move(folder).error());
    }
    const auto store = net::wol::open_wake_store(*folder);
    // The key joins server and typed name, so both must match those the profile was saved under.
    auto profile = net::wol::wake_profile_for(store, quorvane::net::computer_key(server, args[1]));
    auto waking = net::wol::wake_saved_computer(std::move(profile));
    auto woken = co_await std::move(waking);
    if (!woken) {
        co_return fail(std::move(woken).error());
    }
    // The newline is added first, so text and line end go out in one write.
    const std::string line = *woken + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    co_return Status{};
}

}  // namespace quorvane::dispatch
