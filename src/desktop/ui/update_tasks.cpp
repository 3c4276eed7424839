/*
 * Looks for a newer release, downloads it and restarts the program into it, with each stage
 * written to one shared UpdateState that the update box draws. A check leads to Available, a
 * download from there to Ready, and a restart from there through Verifying to the end of the
 * process; errors end in Failed. The start_ functions set the state at once and spawn a detached
 * coroutine, which sends its slow work to spawn_blocking and reports back by replacing the state
 * and asking for a repaint. Outside effects go through UpdateServices, so other implementations
 * can be put in their place.
 */
#include "desktop/ui/update_tasks.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime/blocking.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "common/system_error.h"
#include "common/white_space.h"
#include "desktop/tray/tray.h"
#include "desktop/update/check.h"
#include "desktop/update/install.h"
#include "desktop/update_paths.h"
#include "net/catalog/download.h"
#include "net/catalog/update_site.h"
#include "net/release/signed_list.h"
#include "os/linux/detached_process.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::ui {

namespace {

constexpr std::string_view kLogTarget = "quorvane::ui::update_panel";

// The lock lasts for this one statement, so it is free again before the caller asks for a repaint.
void replace_state(const SharedUpdateState& update, UpdateState value) {
    *update->lock() = std::move(value);
}

// Announces `release` by a tray notice unless the user dismissed it or this run of the
// program already announced it.
void announce(const ReleaseInfo& release, const SharedConfigHandle& config,
              const AnnouncedVersion& announced, const UpdateServices& services) {
    const std::string dismissed = config ? (*config).lock()->update_dismissed : std::string();
    if (dismissed == release.version) {
        return;
    }
    {
        // Comparing and storing happen under one lock, so two checks that overlap cannot both
        // announce the same version. The lock is dropped before the notice is shown.
        auto last = announced->lock();
        if (*last == release.version) {
            return;
        }
        *last = release.version;
    }
    std::string text = "Откройте Quorvane и нажмите «Обновить».";
    if (!release.title.empty()) {
        text = release.title + ". " + text;
    }
    if (services.show_tray_notice) {
        services.show_tray_notice(fmt::format("Вышла версия {}", release.version), text);
    }
}

// Made outside the coroutine: GCC 12 miscompiles lambdas that capture a coroutine's
// parameters.
auto download_work(SharedUpdateServices services, ReleaseInfo release, std::filesystem::path target,
                   SharedUpdateState update, RepaintNotifier repaint) {
    // Everything is captured by value because the blocking work can outlive the coroutine that
    // started it.
    return [services, release, target, update, repaint] {
        net::catalog::ProgressCallback progress = [update, repaint](uint64_t received, uint64_t) {
            {
                auto state = update->lock();
                // Progress that arrives after the state has moved on is dropped instead of
                // overwriting it. The total passed by the download is ignored; the box takes the
                // size from the release.
                if (auto* downloading = std::get_if<update_state::Downloading>(&*state)) {
                    downloading->received = received;
                }
            }
            repaint();
        };
        return services->download_build(release, target, progress);
    };
}

Result<std::filesystem::path> make_update_dir(const UpdateServices& services) {
    auto folder = QV_TRY(services.update_dir());
    std::error_code error;
    // An existing folder is no error here, so the permissions below are applied to an old folder
    // as well as to a new one.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(os_error_text(error.value()));
    }
    // The download folder is private to the user.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    return folder;
}

// Sets its flag when it goes: the blocking work that watches the flag is then abandoned.
class AbandonOnExit {
  public:
    explicit AbandonOnExit(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    // Also runs after a normal end, where the work has finished and nothing reads the flag any
    // more.
    ~AbandonOnExit() { flag_->store(true); }
    // A copy would set the flag when it is destroyed, abandoning work that is still wanted.
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;

  private:
    // Shared with the blocking work, which may read the flag after the coroutine's frame is gone.
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs the restart in an order that matters: check the download, replace the program, then start
// it. An error before the replacement leaves the installed program as it was.
Status restart_steps(const ReleaseInfo& release, const std::filesystem::path& downloaded,
                     const UpdateServices& services, const net::release::AbandonFlag& abandoned) {
    // What is installed below are the bytes returned by this check; the file at `downloaded` is
    // not passed on to the installation.
    const auto verified = QV_TRY(services.check_signed_release(release, downloaded, abandoned));
    // The last place where abandoning has an effect: once past it, the installation and the start
    // go ahead.
    if (abandoned->load()) {
        return fail("обновление прервано", ErrorKind::Cancelled);  // the window has closed
    }
    // Found once, before the file is replaced, and used both as the installation's target and as
    // the program to start.
    const auto program = QV_TRY(services.running_program());
    QV_TRY(services.install_update(program, verified));
    const auto own = QV_TRY(services.own_arguments());
    // By convention the first argument is the program itself; restart_arguments leaves it out.
    std::vector<std::string> argv = {program.string()};
    for (auto& argument : restart_arguments(own, services.own_pid())) {
        argv.push_back(std::move(argument));
    }
    auto started = services.start_process(program.string(), argv);
    // At this point the new version is already installed, while the old process goes on running
    // and shows the error.
    if (!started) {
        return fail(std::move(started).error().context("не удалось запустить новую версию"));
    }
    return {};
}

// Made outside the coroutine, as `download_work`.
auto restart_work(SharedUpdateServices services, ReleaseInfo release,
                  std::filesystem::path downloaded, net::release::AbandonFlag abandoned) {
    // The tray icon is removed first because exit_process ends the process without running
    // destructors. The final return is reached only with an exit_process that comes back, as a
    // substitute may.
    return [services, release, downloaded, abandoned]() -> Status {
        QV_TRY(restart_steps(release, downloaded, *services, abandoned));
        services->remove_tray_icon();
        services->exit_process(0);
        return {};
    };
}

}  // namespace

SharedUpdateServices system_update_services() {
    // Built on the first call and shared by later ones. The update site is therefore loaded once
    // per process, and if that failed, the same error comes back from each service that needs the
    // site.
    const SharedUpdateServices services = [] {
        auto made = std::make_shared<UpdateServices>();
        // Read when the services are made: at a check or a click, not every frame.
        auto site =
            std::make_shared<Result<net::catalog::UpdateSite>>(net::catalog::builtin_update_site());
        // A coroutine lambda reads its captures from the lambda object, not from its own frame.
        // The static pointer keeps that object alive while the search is suspended; running it
        // from a temporary copy would leave `site` dangling.
        made->find_newer_release = [site]() -> asio::awaitable<Result<std::optional<ReleaseInfo>>> {
            if (!*site) {
                co_return fail(site->error());
            }
            co_return co_await update::find_newer_release(**site);
        };
        made->show_tray_notice = [](std::string title, std::string text) {
            tray::show_tray_notice(std::move(title), std::move(text));
        };
        made->update_dir = [] { return update::update_dir(); };
        made->download_build = [site](const ReleaseInfo& release,
                                      const std::filesystem::path& target,
                                      const net::catalog::ProgressCallback& progress) -> Status {
            if (!*site) {
                return fail(site->error());
            }
            return net::catalog::download_build(**site, release.file, target, progress);
        };
        made->check_signed_release =
            [site](const ReleaseInfo& release, const std::filesystem::path& downloaded,
                   net::release::AbandonFlag abandoned) -> Result<std::vector<uint8_t>> {
            // A site that failed to load and a key that is not 32 bytes long give the same error,
            // before the download is looked at.
            if (!*site || (*site)->release_public_key.size() != 32) {
                return fail("открытый ключ выпуска");
            }
            return net::release::check_signed_release(
                **site, release, downloaded, (*site)->release_public_key, std::move(abandoned));
        };
        made->running_program = [] { return update::running_program(); };
        made->install_update = [](const std::filesystem::path& program,
                                  std::span<const uint8_t> verified) {
            return update::install_update(program, verified);
        };
        made->own_arguments = [] { return os::own_arguments(); };
        made->own_pid = [] { return static_cast<uint32_t>(::getpid()); };
        made->start_process = [](const std::string& program, const std::vector<std::string>& argv) {
            return os::start_detached_process(program, argv);
        };
        made->remove_tray_icon = [] { tray::remove_tray_icon(); };
        // _Exit skips exit handlers and static destructors, so whatever needs cleaning up must be
        // done before this call.
        made->exit_process = [](int code) { std::_Exit(code); };
        return SharedUpdateServices(std::move(made));
    }();
    return services;
}

asio::awaitable<void> update_check_loop(SharedUpdateState update, RepaintNotifier repaint,
                                        SharedConfigHandle config, AnnouncedVersion announced,
                                        SharedUpdateServices services) {
    (void)co_await sleep_for(kFirstUpdateCheck);
    // The loop has no exit of its own and lasts as long as the coroutine. The period runs from the
    // end of one check to the start of the next, so its own checks do not overlap. The handles are
    // passed by copy because the next round needs them again.
    for (;;) {
        co_await check_for_update(update, repaint, config, announced, false, services);
        (void)co_await sleep_for(kUpdateCheckPeriod);
    }
}

asio::awaitable<void> update_check_once(SharedUpdateState update, RepaintNotifier repaint,
                                        SharedConfigHandle config, AnnouncedVersion announced,
                                        SharedUpdateServices services) {
    co_await check_for_update(std::move(update), std::move(repaint), std::move(config),
                              std::move(announced), true, std::move(services));
}

// Serves automatic and manual checks, which differ in what they show. An automatic one that fails
// or finds nothing ends in Idle, with a failure just logged; a manual one ends in Failed or
// UpToDate so that the user gets an answer.
asio::awaitable<void> check_for_update(SharedUpdateState update, RepaintNotifier repaint,
                                       SharedConfigHandle config, AnnouncedVersion announced,
                                       bool manual, SharedUpdateServices services) {
    {
        // The test and the change to Checking share one lock, so a download that starts at the
        // same moment cannot be overwritten between them. The block ends before the co_await,
        // since a lock must not be held across a suspension.
        auto state = update->lock();
        if (std::holds_alternative<update_state::Downloading>(*state) ||
            std::holds_alternative<update_state::Ready>(*state) ||
            std::holds_alternative<update_state::Verifying>(*state)) {
            co_return;  // no check while a download runs, waits or is being installed
        }
        *state = update_state::Checking{manual};
    }
    repaint();

    auto found = co_await services->find_newer_release();
    UpdateState next = update_state::Idle{};
    if (!found) {
        const std::string chain = found.error().full();
        if (manual) {
            next = update_state::Failed{chain, std::nullopt};
        } else {
            log_info(kLogTarget, "проверка обновлений: {}", chain);
        }
    } else if (!found->has_value()) {
        if (manual) {
            next = update_state::UpToDate{};
        }
    } else {
        // Must come before the next line, which moves the release away. A dismissed version gets
        // no notice even in a manual check, but `manual` then makes the box show it.
        announce(**found, config, announced, *services);
        next = update_state::Available{std::move(**found), manual};
    }
    replace_state(update, std::move(next));
    repaint();
}

void start_update_download(const UpdateContext& context, ReleaseInfo release) {
    // Set before the task is spawned: the next frame then draws progress in place of the button,
    // and the progress callback finds the state it updates.
    replace_state(context.update, update_state::Downloading{release, 0});
    spawn(context.runtime, download_update_task(std::move(release), context.update, context.repaint,
                                                context.services))
        .detach();
}

asio::awaitable<void> download_update_task(ReleaseInfo release, SharedUpdateState update,
                                           RepaintNotifier repaint, SharedUpdateServices services) {
    UpdateState next = update_state::Idle{};
    auto folder = make_update_dir(*services);
    if (!folder) {
        // The release is included so that the box stays visible and can offer another try.
        next = update_state::Failed{folder.error().full(), release};
    } else {
        const std::filesystem::path target = *folder / release.file.file;
        auto work = download_work(services, release, target, update, repaint);
        Status downloaded = co_await spawn_blocking(std::move(work));
        if (downloaded) {
            next = update_state::Ready{release, target};
        } else {
            std::error_code ignored;
            // Clears away what a failed download left at the target. An error in removing it is
            // ignored so that the download's own error is the one shown.
            std::filesystem::remove(target, ignored);
            Error error = std::move(downloaded).error();
            // A lost task (cancelled, or its work threw) is told apart from the download's
            // own errors.
            if (error.is(ErrorKind::Cancelled) || error.full().starts_with("background task")) {
                error = std::move(error).context("скачивание прервано");
            }
            next = update_state::Failed{error.full(), release};
        }
    }
    replace_state(update, std::move(next));
    repaint();
}

// Decides whether the box is drawn: nothing returned means no box. Dismissal counts only for
// Available: with "1.4" dismissed, an automatic find of "1.4" is hidden, while a manual find of
// it, or a find of "1.5", is shown. Idle, Checking and UpToDate have no box.
std::optional<ReleaseInfo> update_box_release(const UpdateState& state,
                                              std::string_view dismissed_version) {
    if (const auto* available = std::get_if<update_state::Available>(&state)) {
        if (available->manual || available->release.version != dismissed_version) {
            return available->release;
        }
        return std::nullopt;
    }
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state)) {
        return downloading->release;
    }
    if (const auto* ready = std::get_if<update_state::Ready>(&state)) {
        return ready->release;
    }
    if (const auto* verifying = std::get_if<update_state::Verifying>(&state)) {
        return verifying->release;
    }
    if (const auto* failed = std::get_if<update_state::Failed>(&state)) {
        // Empty after a failed check, so that error is not shown in the box.
        return failed->release;
    }
    return std::nullopt;
}

// Splits at line feeds and drops a carriage return before each. "a\r\n\nb\n" gives "a", an empty
// line and "b".
std::vector<std::string> release_note_lines(std::string_view notes) {
    if (trim_white_space(notes).empty()) {
        return {"Подробностей нет"};
    }
    // Just one final line feed is dropped, as it ends the last line instead of starting another;
    // further blank lines at the end are kept.
    if (notes.ends_with('\n')) {
        notes.remove_suffix(1);
    }
    std::vector<std::string> lines;
    for (;;) {
        const size_t end = notes.find('\n');
        // Without another line feed `end` is npos and substr takes the whole rest, so the last
        // line is added before the return.
        std::string_view line = notes.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            return lines;
        }
        notes.remove_prefix(end + 1);
    }
}

// Replaces an earlier --wait-pid pair with one for this process; otherwise the pairs would pile up
// with each update. With own arguments {"app", "--wait-pid", "41", "--x"} and pid 77 the result is
// {"--x", "--wait-pid", "77"}. The flag without a value at the end is dropped too, as the index
// then just runs past the size.
std::vector<std::string> restart_arguments(const std::vector<std::string>& own, uint32_t pid) {
    std::vector<std::string> out;
    for (size_t at = 1; at < own.size(); ++at) {
        if (own[at] == "--wait-pid") {
            ++at;  // and its value
            continue;
        }
        out.push_back(own[at]);
    }
    out.push_back("--wait-pid");
    out.push_back(std::to_string(pid));
    return out;
}

void start_restart_into_update(const UpdateContext& context, ReleaseInfo release,
                               std::filesystem::path downloaded) {
    // Set before the task is spawned, so the restart button is gone in the next frame. While this
    // state lasts, check_for_update also returns without starting a check.
    replace_state(context.update, update_state::Verifying{release, downloaded});
    spawn(context.runtime, restart_into_update(std::move(release), std::move(downloaded),
                                               context.update, context.repaint, context.services))
        .detach();
}

asio::awaitable<void> restart_into_update(ReleaseInfo release, std::filesystem::path downloaded,
                                          SharedUpdateState update, RepaintNotifier repaint,
                                          SharedUpdateServices services) {
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // However this wait ends (the restart's end, or the window's close cancelling it), the
    // check it leaves behind ends at once and replaces nothing.
    const AbandonOnExit abandon(abandoned);
    // The path is moved because it is not needed again, while the release is copied for the Failed
    // state below.
    Status restarted =
        co_await spawn_blocking(restart_work(services, release, std::move(downloaded), abandoned));
    if (restarted) {
        co_return;  // this process ends (or, in a test, would have)
    }
    Error error = std::move(restarted).error();
    if (error.is(ErrorKind::Cancelled)) {
        co_return;  // the window has closed: nobody to tell
    }
    // Ready and its path are gone after this, so the box's retry button begins with a new
    // download.
    replace_state(update, update_state::Failed{error.full(), release});
    repaint();
}

}  // namespace quorvane::ui
