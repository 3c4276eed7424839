#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/fixture_process.h"

namespace quorvane::test {
namespace {

std::filesystem::path make_temp_folder(const std::filesystem::path& parent, const char* prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Starts the watcher: it holds the read end of a pipe whose write end only this process (and
// children forked without exec) hold, so its read ends when they have all gone; then it
// removes the folder. It leads a group of its own, so that a signal to the test's group
// does not end it first.
void watch_folder(const std::filesystem::path& folder) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    FixtureCommand command;
    command.argv = {"sh", "-c", "cat >/dev/null; rm -rf -- \"$1\"", "quorvane-test-watcher",
                    folder.string()};
    command.stdin_fd = fds[0];
    command.own_group = true;
    command.death_signal = 0;
    command.env = {{"TMPDIR", ""}};
    start_fixture_process(command);
    close(fds[0]);
    // Deliberately never closed: the process's end closes it.
    (void)fds[1];
}

// The process's folder; removed at a normal exit right away, else by its watcher.
struct ProcessRoot {
    ProcessRoot()
        : owner(getpid()),
          path(make_temp_folder(std::filesystem::temp_directory_path(), "quorvane-test-")) {
        watch_folder(path);
    }
    ~ProcessRoot() {
        // A child forked from this process ends without taking the folder along.
        if (getpid() == owner) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    ProcessRoot(const ProcessRoot&) = delete;
    ProcessRoot& operator=(const ProcessRoot&) = delete;

    pid_t owner;
    std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& process_temp_root() {
    static const ProcessRoot root;
    return root.path;
}

TempDir::TempDir() : path_(make_temp_folder(process_temp_root(), "")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

PassableMachineRoot::PassableMachineRoot()
    : path(make_temp_folder(std::filesystem::temp_directory_path(), "quorvane-machine-")) {
    std::filesystem::permissions(path, std::filesystem::perms(0711));
    std::filesystem::create_directory(path / "run");
    std::filesystem::permissions(path / "run", std::filesystem::perms(0755));
}

PassableMachineRoot::~PassableMachineRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace quorvane::test
