/*
 * Starts this same program again as a session child and follows it until it ends. After the target
 * check, the child is spawned, gets the password through its input and is handed with a copy of
 * the launch texts to a detached watcher thread. The watcher reads the child's lines, records a
 * connection in the settings and updates the shared session state, last of all from the child's
 * error line or exit. A shared set of pids lets signals reach the children from other threads, so
 * a pid goes in before its watcher starts and comes out before the child is reaped.
 */
#include "desktop/ui/session_launch.h"

#include <unistd.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "common/log.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "common/write_all.h"
#include "desktop/command_line.h"
#include "desktop/ui/main_app.h"
#include "os/linux/child_process.h"
#include "os/linux/known_folders.h"
#include "os/linux/sealing.h"
#include "proto/device_id.h"
#include "proto/quality_text.h"

namespace quorvane::ui {
namespace {

constexpr std::string_view kLogTarget = "quorvane::ui";
constexpr std::string_view kConnectedPrefix = "connected\t";
constexpr std::string_view kErrorPrefix = "error\t";
constexpr std::string_view kDirectSuffix = " напрямую";
constexpr std::string_view kRelayedInfix = " через ";
constexpr size_t kReadBuffer = 8192;

void set_state(const std::shared_ptr<Guarded<SessionLaunchState>>& session,
               SessionLaunchState state) {
    *session->lock() = std::move(state);
}

// The host's name without the route the child appends.
std::string name_without_route(std::string_view text) {
    // "PC напрямую" gives "PC". For a relayed route the last infix is cut, so "A через B через C"
    // gives "A через B" and a name that contains the infix itself survives.
    if (text.ends_with(kDirectSuffix)) {
        text.remove_suffix(kDirectSuffix.size());
    } else if (size_t at = text.rfind(kRelayedInfix); at != std::string_view::npos) {
        text = text.substr(0, at);
    }
    return config::sanitize_config_text(text);
}

void save_or_log(const config::Config& settings) {
    if (auto saved = config::save_config(settings); !saved) {
        log_warn(kLogTarget, "{}", saved.error().full());
    }
}

// Reads the child's lines until its output ends, a read fails or a line is not UTF-8.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    // Hands out one buffered line per call and reads more only when no newline is waiting, so
    // several lines that arrive in one read come out one by one. Text after the last newline is
    // not returned when the output ends.
    std::optional<std::string> next() {
        for (;;) {
            if (size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.ends_with('\r')) {
                    line.pop_back();
                }
                // A changed copy means the line was not valid UTF-8; the caller then stops just as
                // at the end of the output.
                if (to_valid_utf8(line) != line) {
                    return std::nullopt;
                }
                return line;
            }
            std::array<char, kReadBuffer> buffer{};
            ssize_t count = ::read(fd_, buffer.data(), buffer.size());
            // A signal that interrupts the read is not the end of the output.
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer.data(), static_cast<size_t>(count));
        }
    }

  private:
    // Borrowed: the owner has to keep it open for as long as the reader is used.
    int fd_;
    std::string pending_;
};

// The session children that still run. A pid leaves before its child is reaped, so a pid
// here is always one of ours, never a stranger that took the number after.
Guarded<std::set<pid_t>>& running_sessions() {
    static Guarded<std::set<pid_t>> pids;
    return pids;
}

// Everything the watcher thread uses, so that it never touches MainApp. `launched` is a copy, so
// edits in the window's fields while the child connects do not change what gets saved.
struct Watched {
    os::PipedChild child;
    UniqueFd output;
    LaunchedSession launched;
    std::shared_ptr<config::SharedConfig> config;
    std::shared_ptr<Guarded<SessionLaunchState>> session;
    SharedGuiContext gui_context;
};

uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of a huge wrapped number.
    return since.count() < 0 ? 0
                             : static_cast<uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void session_child_watcher(Watched watched) {
    std::optional<std::string> error_message;
    LineReader reader(watched.output.get());
    while (auto line = reader.next()) {
        SessionReport report = parse_session_report(*line);
        if (report.kind == SessionReport::Kind::Connected) {
            // Held to the end of this branch, so the session's lock is taken inside the settings'
            // lock. Code that needs both has to keep this order, or the two threads could wait for
            // each other.
            auto settings = watched.config->lock();
            record_connected_session(*settings, watched.launched, report.text, unix_seconds_now());
            set_state(watched.session, session_launch::Open{report.text});
            watched.gui_context->request_repaint();
        } else if (report.kind == SessionReport::Kind::Error) {
            // Kept until the child ends, a later error replacing an earlier one; the window's
            // state does not change yet.
            error_message = std::move(report.text);
        }
    }
    // Closed before the wait: if reading stopped early, a child that goes on writing could
    // otherwise block on a full pipe, and the wait would not end.
    watched.output.reset();
    running_sessions().lock()->erase(watched.child.pid());
    auto exit = watched.child.wait_exit();
    if (error_message) {
        log_warn(kLogTarget, "подключение: {}", *error_message);
    }
    set_state(watched.session, ended_session_state(error_message, exit));
    watched.gui_context->request_repaint();
}

Status start_session_child(MainApp& app) {
    const auto program = QV_TRY(os::own_program_path());
    std::string quality;
    {
        // The lock covers just this copy and is released before the child is spawned.
        auto settings = app.config->lock();
        quality = quorvane::proto::quality_text(settings->quality);
    }
    std::vector<std::string> argv{program.string()};
    for (std::string& arg : session_arguments(app.target_text, app.server_text, quality)) {
        argv.push_back(std::move(arg));
    }
    os::PipedChild child = QV_TRY(os::PipedChild::spawn(program.string(), argv));
    UniqueFd input = child.take_input();
    Status written = input ? write_all(input.get(), app.password_text + "\n")
                           : Status(fail("нет канала запуска сеанса"));
    // Closing the pipe gives the child an end of input after the password line.
    input.reset();
    if (!written) {
        // The child runs without its password: it is ended and waited for.
        child.kill_and_wait();
        return written;
    }
    // Set before the watcher starts; later it could overwrite the Open or Failed state of a quick
    // child.
    set_state(app.session, session_launch::Starting{});
    Watched watched{std::move(child),
                    UniqueFd(),
                    {app.target_text, app.server_text, app.password_text, app.remember_password},
                    app.config,
                    app.session,
                    app.gui_context};
    // Taken from the child after its move into `watched`, which is why the field starts out empty
    // above.
    watched.output = watched.child.take_output();
    // Inserted before the thread starts. Otherwise the watcher of a short-lived child could erase
    // the pid first, and the late insert would leave it in the set for good.
    running_sessions().lock()->insert(watched.child.pid());
    std::thread(session_child_watcher, std::move(watched)).detach();
    return {};
}

}  // namespace

std::vector<std::string> session_arguments(std::string_view target_text,
                                           std::string_view server_text, std::string_view quality) {
    return {"session",   std::string(trim_white_space(target_text)),
            "--server",  std::string(server_text),
            "--quality", std::string(quality)};
}

// "connected\tPC напрямую" gives Connected with "PC напрямую". A line with neither prefix stays
// Other, which the watcher passes over.
SessionReport parse_session_report(std::string_view line) {
    if (line.size() >= kConnectedPrefix.size() && line.starts_with(kConnectedPrefix)) {
        return {SessionReport::Kind::Connected, std::string(line.substr(kConnectedPrefix.size()))};
    }
    if (line.size() >= kErrorPrefix.size() && line.starts_with(kErrorPrefix)) {
        return {SessionReport::Kind::Error, std::string(line.substr(kErrorPrefix.size()))};
    }
    return {};
}

void record_connected_session(config::Config& settings, const LaunchedSession& launched,
                              std::string_view text, uint64_t now_seconds) {
    // An ID is written back in its one standard form, so different spellings that parse to the
    // same ID share one saved entry.
    const auto id = quorvane::proto::parse_device_id(launched.target_text);
    const std::string address = id ? quorvane::proto::format_device_id(*id)
                                   : std::string(trim_white_space(launched.target_text));
    if (!address.empty()) {
        std::string name = name_without_route(text);
        if (name.empty()) {
            name = address;
        }
        // Read before the old entry is erased below, or the mark would be lost with it.
        bool favourite = false;
        for (const auto& saved : settings.devices) {
            if (saved.address == address) {
                favourite = saved.favourite;
                break;
            }
        }
        std::erase_if(settings.devices,
                      [&](const config::SavedComputer& saved) { return saved.address == address; });
        settings.devices.insert(settings.devices.begin(),
                                config::SavedComputer{address, name, now_seconds, favourite});
        // The new entry is at the front, so the cut falls on the tail: 12 others plus this one
        // make 13, and the last is dropped, favourite or not.
        if (settings.devices.size() > kMaxSavedComputers) {
            settings.devices.resize(kMaxSavedComputers);
        }
        if (auto saved = config::save_config(settings); !saved) {
            log_warn(kLogTarget, "{}", saved.error().full());
            // The remembered password is then left as it was, neither stored nor forgotten.
            return;
        }
    }
    const std::string key = config::credential_key(launched.server_text, launched.target_text);
    if (!launched.password_text.empty() && launched.remember_password) {
        const auto& password = launched.password_text;
        auto sealed = os::protect_data(
            std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
            os::SealScope::User);
        // Only the sealed bytes enter the settings. If sealing fails, an entry already under this
        // key stays.
        if (sealed) {
            settings.credentials.insert_or_assign(key, std::move(*sealed));
            save_or_log(settings);
        }
    } else {
        // Reached with an empty password or without the remember choice: a password stored earlier
        // under this key is forgotten.
        settings.credentials.erase(key);
        save_or_log(settings);
    }
}

SessionLaunchState ended_session_state(const std::optional<std::string>& error_message,
                                       const Result<std::optional<int>>& exit) {
    // The child's own error text wins over its exit, even over exit code 0.
    if (error_message) {
        return session_launch::Failed{*error_message};
    }
    if (!exit) {
        // An exit that could not be read is not shown as a failed session.
        return session_launch::Idle{};
    }
    if (!exit->has_value()) {
        // Ended by a signal: no exit code, but not a normal end either.
        return session_launch::Failed{"сеанс завершился с ошибкой (прерван сигналом)"};
    }
    const int code = **exit;
    if (code == 0) {
        return session_launch::Idle{};
    }
    return session_launch::Failed{fmt::format("сеанс завершился с ошибкой (exit code: {})", code)};
}

void pass_signal_to_sessions(int number) {
    // Held while the signals go out: a watcher has to wait here to erase its pid, so no child is
    // reaped and its number reused in the middle of the loop.
    auto pids = running_sessions().lock();
    for (pid_t pid : *pids) {
        ::kill(pid, number);
    }
}

void launch_session(MainApp& app) {
    // Parsed only as a check; the child receives the text, not the parsed target.
    if (auto target = command_line::parse_target(app.target_text); !target) {
        set_state(app.session, session_launch::Failed{target.error().full()});
        return;
    }
    if (auto started = start_session_child(app); !started) {
        set_state(app.session, session_launch::Failed{fmt::format("не удалось запустить сеанс: {}",
                                                                  started.error().full())});
    }
}

}  // namespace quorvane::ui
