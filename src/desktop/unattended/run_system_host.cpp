/*
 * Brings up the system host from its settings and runs its parts side by side until the first of
 * them finishes. The viewer policy is checked and loaded, the shared `HostState` is filled, and
 * the endpoint is opened, with retries while the port is unavailable. Then the listener, `tend`,
 * the watchdog and the stop-signal wait run together, with registration as a separate task that
 * has to be aborted by hand. `tend` keeps `settings` current while the host runs, and both it and
 * the shutdown code write the status file.
 */
#include "desktop/unattended/run_system_host.h"

#include <sys/stat.h>

#include <fmt/core.h>
#include <asio/this_coro.hpp>

#include "common/hex.h"
#include "common/log.h"
#include "common/runtime/interval.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/host/host_mode.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "desktop/host/listener.h"
#include "desktop/host/registration_loop.h"
#include "desktop/tray/viewer_indicator_thread.h"
#include "desktop/unattended/registration_watchdog.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/unattended/viewer_action.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/policy_file.h"
#include "net/rendezvous_connection.h"
#include "net/supervision.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::unattended {
namespace {

using namespace std::chrono_literals;

// Four rounds of 250 ms make one second: commands are looked for in each round, while the regular
// report and the settings reload come with rounds 0, 4, 8 and so on.
constexpr auto kActionPeriod = 250ms;
constexpr int kActionsPerStatus = 4;

// The owner's commands and the one-second report, until the settings ask for a fresh start.
asio::awaitable<quorvane::Status> tend(Settings& settings, std::shared_ptr<host::HostState> state,
                                       std::optional<std::string>& last_error) {
    Interval ticks(co_await asio::this_coro::executor, kActionPeriod);
    for (int round = 0;; ++round) {
        if (auto ticked = co_await ticks.tick(); !ticked) {
            co_return fail(std::move(ticked).error());
        }
        // The owner as the settings name it now: an owner change that needs no restart moves
        // the commands to the new owner at once.
        const bool taken = take_viewer_action(
            os::parse_owner_text(settings.owner).value_or(0),
            [&](const quorvane::net::Action& action) {
                return quorvane::net::apply_viewer_action(*state->supervision, action);
            },
            last_error);
        // A command that was taken gets its report at once instead of waiting for the full second.
        // Taken in round 5, it is reported in round 5, but the settings are next read in round 8.
        if (!taken && round % kActionsPerStatus != 0) {
            continue;
        }
        write_system_host_status(settings, *state, last_error);
        if (round % kActionsPerStatus != 0) {
            continue;
        }
        auto loaded = load_system_host_settings();
        if (!loaded) {
            continue;  // the service decides whether this host may keep running
        }
        // The comparison comes before anything is applied, so a change that needs a restart leaves
        // the running state as it was. Changed passwords do not count as such a change and are put
        // into the live state below.
        if (needs_restart(settings, *loaded)) {
            co_return quorvane::Status{};
        }
        *state->one_time_password.write() = loaded->password;
        *state->permanent_password.write() = loaded->permanent;
        // `settings` refers to the caller's variable, so the next round reports, takes commands
        // and compares with the values just loaded.
        settings = std::move(*loaded);
    }
}

}  // namespace

// The data folder is root's, so the file looked at here is the one loaded next.
quorvane::Status check_policy_owner(const std::filesystem::path& path, std::string_view owner) {
    // `lstat` looks at a link itself and not at its target, so a symbolic link fails the
    // regular-file test below and is refused.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {};  // none yet: the default policy
    }
    const auto granted = os::parse_owner_text(owner);
    // With owner 1000, a file of uid 0 or 1000 passes and one of uid 1001 is refused. If the owner
    // text does not parse, only root's file passes.
    if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && (!granted || info.st_uid != *granted))) {
        return failf("{}: файл принадлежит пользователю {}, а не root и не владельцу",
                     path.string(), info.st_uid);
    }
    return {};
}

// These are the values used once at start: server and key by the registration loop, port by the
// endpoint, fps and bitrate by the capture settings, and the CA by the trust anchors. A new field
// used that way belongs here too, or a change to it would have no effect until some other restart.
bool needs_restart(const Settings& running, const Settings& loaded) {
    return running.server != loaded.server || running.key != loaded.key ||
           running.port != loaded.port || running.fps != loaded.fps ||
           running.bitrate != loaded.bitrate || running.server_ca != loaded.server_ca;
}

asio::awaitable<quorvane::Status> run_system_host(Settings settings, WatchdogLimits watchdog) {
    auto executor = co_await asio::this_coro::executor;
    const auto data = os::machine_data_folder();
    const auto policy_path = data / quorvane::net::kViewerPolicyFileName;
    // The link and owner checks must come before the load, since the policy decides how viewers
    // are supervised and its content is not to be read from someone else's file.
    if (auto checked = os::ensure_not_link(policy_path); !checked) {
        co_return fail(std::move(checked).error());
    }
    if (auto owned = check_policy_owner(policy_path, settings.owner); !owned) {
        co_return fail(std::move(owned).error());
    }
    auto loaded_supervision = quorvane::net::load_supervision(policy_path);
    if (!loaded_supervision) {
        co_return fail(std::move(loaded_supervision).error());
    }
    auto supervision = std::move(*loaded_supervision);

    // The owner's own ID server is checked against the CA the owner named.
    quorvane::net::set_user_rv_anchors_pem(settings.server_ca);
    host::CaptureSettings capture;
    capture.fps = settings.fps;
    capture.bitrate = settings.bitrate;
    auto state =
        host::create_host_state(settings.password, RepaintNotifier{}, supervision, capture);
    *state->permanent_password.write() = settings.permanent;
    // The ID kept from earlier goes into the status before registration starts. It does not set
    // the watchdog off by itself, because that also waits for the online state.
    state->status.lock()->id = settings.known_id;
    state->system_host_ready = true;
    // The box with the number of viewers on the console session's display, until this
    // host ends.
    tray::ViewerIndicatorThread indicator(supervision);

    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint;
    // A port that cannot be opened does not end the host: it tries again each second and shows the
    // reason in its status meanwhile.
    for (;;) {
        auto opened = quorvane::net::open_host_endpoint(executor, settings.port, false);
        if (opened) {
            endpoint = std::move(*opened);
            state->status.lock()->error.reset();
            break;
        }
        state->status.lock()->error = fmt::format(
            "Не удалось открыть порт {}: {}. Завершите предыдущую копию Quorvane через меню "
            "трея.",
            settings.port, opened.error().full());
        // `tend` is not running yet, so the report has to be written here for the error to be
        // seen.
        write_system_host_status(settings, *state, std::nullopt);
        auto slept = co_await sleep_for(1s);
        if (!slept) {
            co_return fail(std::move(slept).error());
        }
        // Reading the settings again lets a newly chosen port be used on the next try. Unlike in
        // `tend`, settings that cannot be loaded end the host here.
        auto reloaded = load_system_host_settings();
        if (!reloaded) {
            co_return fail(std::move(reloaded).error());
        }
        settings = std::move(*reloaded);
        quorvane::net::set_user_rv_anchors_pem(settings.server_ca);
    }

    const auto key_bytes = decode_hex(settings.key);
    auto key = key_bytes
                   ? quorvane::net::DeviceKey::from_pkcs8(*key_bytes)
                   : quorvane::Result<quorvane::net::DeviceKey>(fail("повреждён ключ устройства"));
    if (!key) {
        // The endpoint is already open at this point, so it is closed before the early return.
        quorvane::net::close_endpoint(*endpoint, kSystemHostRestartingReason);
        co_return fail("повреждён ключ устройства");
    }
    // Registration runs outside the `select` below, so the end of the other parts does not stop
    // it; both ways out after this abort it explicitly.
    auto registration =
        spawn(executor, host::host_registration_loop(settings.server, endpoint, state,
                                                     std::move(*key), [](uint64_t) {}));
    std::optional<std::string> last_error;
    // The index of the result tells which part finished first: 0 the listener, 1 `tend`, 2 the
    // watchdog, 3 the stop signal. The order of the arguments is therefore tied to the checks
    // below. `tend` holds references to `settings` and `last_error`, which must outlive it.
    auto ended = co_await quorvane::select(
        host::listen_viewers(endpoint, state, host::system_host_services()),
        tend(settings, state, last_error), watch_registration(settings.server, state, watchdog),
        host::close_on_stop_signal(endpoint, std::string(kSystemHostRestartingReason)));
    if (ended.index() == 2) {
        Error lost = std::get<2>(std::move(ended));
        // The offline state and its reason are written out before the endpoint closes, so the last
        // report on disk says why the host ended.
        state->status.lock()->registration.state = host::RegistrationState::Offline{lost.full()};
        write_system_host_status(settings, *state, last_error);
        quorvane::net::close_endpoint(*endpoint, kSystemHostRestartingReason);
        registration.abort();
        co_return fail(std::move(lost));
    }
    quorvane::net::close_endpoint(*endpoint, kSystemHostRestartingReason);
    registration.abort();
    if (ended.index() == 0) {
        co_return std::get<0>(std::move(ended));
    }
    // Success from `tend` means that the settings ask for a fresh start; an error means that its
    // timer failed.
    if (ended.index() == 1) {
        co_return std::get<1>(std::move(ended));
    }
    co_return quorvane::Status{};  // asked to stop: its viewers were told at once
}

quorvane::Status run_system_host_role() {
    auto settings = load_system_host_settings();
    if (!settings) {
        return fail(std::move(settings).error().context("системный хост"));
    }
    Runtime runtime(RuntimeFlavor::MultiThread);
    auto result = runtime.block_on(run_system_host(std::move(*settings)));
    if (!result) {
        return fail(std::move(result).error().context("системный хост"));
    }
    return {};
}

}  // namespace quorvane::unattended
