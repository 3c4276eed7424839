// The window's self-update: the automatic and manual checks, the download task and the
// restart into the downloaded build, all over the shared `UpdateState`. All of them run on the
// async runtime (their waits for the network on its blocking pool) and never hold a lock
// across an await: the window draws and closes while they run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/guarded.h"
#include "common/repaint.h"
#include "desktop/config.h"
#include "desktop/ui/update_state.h"
#include "net/catalog/http_client.h"
#include "net/release/https_get.h"

namespace quorvane::ui {

using update_state::ReleaseInfo;
using SharedUpdateState = std::shared_ptr<Guarded<UpdateState>>;

inline constexpr std::chrono::seconds kFirstUpdateCheck{8};
inline constexpr std::chrono::seconds kUpdateCheckPeriod{21600};

using SharedConfigHandle = std::shared_ptr<config::SharedConfig>;
using AnnouncedVersion = std::shared_ptr<Guarded<std::string>>;

// What the update reaches outside the window with; tests replace any of it.
struct UpdateServices {
    std::function<asio::awaitable<Result<std::optional<ReleaseInfo>>>()> find_newer_release;
    std::function<void(std::string title, std::string text)> show_tray_notice;
    std::function<Result<std::filesystem::path>()> update_dir;
    // Blocking: fetches the release's file into the target with size and hash checks.
    std::function<Status(const ReleaseInfo&, const std::filesystem::path&,
                         const net::catalog::ProgressCallback&)>
        download_build;
    // Blocking: fetches the signed version list and gives the download's verified bytes; ends
    // at once when the flag is set.
    std::function<Result<std::vector<uint8_t>>(const ReleaseInfo&, const std::filesystem::path&,
                                               net::release::AbandonFlag)>
        check_signed_release;
    std::function<Result<std::filesystem::path>()> running_program;
    std::function<Status(const std::filesystem::path&, std::span<const uint8_t>)> install_update;
    // This process's arguments, the program name first, and its id.
    std::function<Result<std::vector<std::string>>()> own_arguments;
    std::function<uint32_t()> own_pid;
    std::function<Status(const std::string&, const std::vector<std::string>&)> start_process;
    std::function<void()> remove_tray_icon;
    std::function<void(int)> exit_process;
};
using SharedUpdateServices = std::shared_ptr<const UpdateServices>;

// The program's own catalogue and release host (read at the first use), files, processes
// and tray.
SharedUpdateServices system_update_services();

// What the box's buttons start tasks with.
struct UpdateContext {
    asio::any_io_executor runtime;
    SharedUpdateState update;
    RepaintNotifier repaint;
    SharedUpdateServices services = system_update_services();
};

// Waits 8 s, then checks every 6 hours, forever.
asio::awaitable<void> update_check_loop(SharedUpdateState update, RepaintNotifier repaint,
                                        SharedConfigHandle config, AnnouncedVersion announced,
                                        SharedUpdateServices services = system_update_services());
// One check the user asked for.
asio::awaitable<void> update_check_once(SharedUpdateState update, RepaintNotifier repaint,
                                        SharedConfigHandle config, AnnouncedVersion announced,
                                        SharedUpdateServices services = system_update_services());
// One check: nothing while a download runs or waits; the result replaces the state, a new
// release not dismissed is announced once per run by a tray notice.
asio::awaitable<void> check_for_update(SharedUpdateState update, RepaintNotifier repaint,
                                       SharedConfigHandle config, AnnouncedVersion announced,
                                       bool manual, SharedUpdateServices services);

// "Обновить" and "Повторить": the state becomes Downloading and the download task starts.
void start_update_download(const UpdateContext& context, ReleaseInfo release);
asio::awaitable<void> download_update_task(ReleaseInfo release, SharedUpdateState update,
                                           RepaintNotifier repaint, SharedUpdateServices services);

// The release the update box shows for `state`, or none when there is no box: an offer
// unless its version was dismissed (a manual check shows it anyway), a download, a finished
// download, or a failure that carries its release.
std::optional<ReleaseInfo> update_box_release(const UpdateState& state,
                                              std::string_view dismissed_version);

// The notes as the box lists them, one line each ("\r\n" ends a line too, a final line
// feed adds no empty line); "Подробностей нет" when they hold nothing but white space.
std::vector<std::string> release_note_lines(std::string_view notes);

// The arguments of the new process: ours without the program name and without every
// "--wait-pid" pair, then "--wait-pid" and `pid`.
std::vector<std::string> restart_arguments(const std::vector<std::string>& own, uint32_t pid);

// "Перезапустить и обновить": the state becomes Verifying and the restart task starts.
void start_restart_into_update(const UpdateContext& context, ReleaseInfo release,
                               std::filesystem::path downloaded);
// On the blocking pool: verifies the download against the signed list, replaces the program,
// starts it and ends this process with code 0. On a failure the state becomes Failed with the
// error and the release. A task that stops being awaited (the window closed) abandons the
// check and replaces nothing.
asio::awaitable<void> restart_into_update(ReleaseInfo release, std::filesystem::path downloaded,
                                          SharedUpdateState update, RepaintNotifier repaint,
                                          SharedUpdateServices services);

}  // namespace quorvane::ui
