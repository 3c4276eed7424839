/*
 * Turns starting with the desktop session on and off by writing or removing one desktop entry, and
 * reads that entry back to tell whether it is on. Writing and checking both build the command with
 * autostart_exec, and the check compares whole lines. A change to the quoting or to the arguments
 * therefore makes entries written earlier read as off.
 */
#include "desktop/ui/autostart.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "common/system_error.h"
#include "os/linux/atomic_file.h"
#include "os/linux/known_folders.h"

namespace quorvane::ui {
namespace {

constexpr std::string_view kExecKey = "Exec=";
// The largest entry read back; ours is a few hundred bytes.
constexpr std::streamsize kEntryLimit = 65536;

Error autostart_error(std::string_view text) {
    return Error(fmt::format("не удалось изменить автозапуск: {}", text));
}

}  // namespace

Result<std::filesystem::path> autostart_file() {
    // $XDG_CONFIG_HOME/quorvane: the autostart folder is its sibling.
    auto config = QV_TRY(os::user_config_folder());
    return config.parent_path() / "autostart" / "quorvane.desktop";
}

// Two passes, in this order: quoting first, then the string escape, which must also double the
// backslashes the first pass added. The path /opt/a$b 5% becomes "/opt/a\$b 5%" and then
// "/opt/a\\$b 5%%"; a backslash in the path ends up as four.
std::string autostart_exec(const std::filesystem::path& program) {
    std::string quoted = "\"";
    for (char c : program.string()) {
        // Inside double quotes these four are escaped with a backslash.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // The value is a string first: its backslashes are escaped once more, and "%" starts a
    // field code unless doubled.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    // The option stands outside the quotes, so it is an argument of its own.
    return value + " --tray";
}

std::string autostart_entry(const std::filesystem::path& program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvane\n"
        "Comment=Удалённый доступ к этому компьютеру\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        autostart_exec(program));
}

bool autostart_enabled(const std::filesystem::path& entry, const std::filesystem::path& program) {
    std::ifstream file(entry, std::ios::binary);
    if (!file) {
        return false;
    }
    std::string text(static_cast<size_t>(kEntryLimit), '\0');
    file.read(text.data(), kEntryLimit);
    // Reading a file shorter than the limit sets the stream's fail state, so the byte count
    // decides what was read. Anything past the limit is ignored.
    text.resize(static_cast<size_t>(file.gcount()));
    const std::string wanted = std::string(kExecKey) + autostart_exec(program);
    std::istringstream lines(text);
    bool exec_matches = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        // This wins wherever it stands, even after a matching Exec line, hence the immediate
        // return.
        if (line == "Hidden=true") {
            return false;
        }
        if (line.starts_with(kExecKey)) {
            // Assigned and not accumulated: with several Exec lines the last one decides.
            exec_matches = line == wanted;
        }
    }
    return exec_matches;
}

Status set_autostart(const std::filesystem::path& entry, const std::filesystem::path& program,
                     bool on) {
    std::error_code error;
    if (!on) {
        std::filesystem::remove(entry, error);
        if (error) {
            return fail(autostart_error(os_error_text(error.value())));
        }
        return {};
    }
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(entry.parent_path(), error);
    if (error) {
        return fail(autostart_error(os_error_text(error.value())));
    }
    if (auto written = os::write_file_atomic(entry, autostart_entry(program)); !written) {
        return fail(autostart_error(written.error().full()));
    }
    return {};
}

}  // namespace quorvane::ui
