/*
 * Starts programs that run on independently of this process, and reads back the arguments this
 * process was started with. Both starters share one spawning helper and return as soon as the
 * program has been started, so their success says nothing about how it ends. They differ in what
 * happens to the pid: one drops it, the other leaves it to a background thread.
 */
#include "os/linux/detached_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "common/system_error.h"
#include "os/linux/spawn_setup.h"

extern char** environ;

namespace quorvane::os {

namespace {

Result<pid_t> spawn_plain(const std::string& program, const std::vector<std::string>& argv) {
    SpawnSetup setup;
    // Closing from 3 upwards leaves the three standard streams inherited.
    int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (error == 0) {
        error = setup.reset_signals();
    }
    if (error != 0) {
        return fail(os_error_text(error));
    }
    auto args = spawn_pointers(argv);
    pid_t pid = -1;
    error =
        posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    if (error != 0) {
        return fail(os_error_text(error));
    }
    return pid;
}

}  // namespace

Status start_detached_process(const std::string& program, const std::vector<std::string>& argv) {
    QV_TRY(spawn_plain(program, argv));
    return {};
}

Status open_in_browser(const std::string& address) {
    const pid_t pid = QV_TRY(spawn_plain("/usr/bin/xdg-open", {"xdg-open", address}));
    // The thread takes the pid by value and is detached, so the caller doesn't wait while the
    // browser helper runs.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Result<std::vector<std::string>> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) {
        return fail("аргументы процесса не прочитать");
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> out;
    size_t start = 0;
    // Each argument ends with a zero byte: "app\0-v\0" gives "app" from 0 and "-v" from 4, then
    // start is 7, the size, and the loop ends. Two zero bytes in a row give an empty argument,
    // which is kept.
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace quorvane::os
