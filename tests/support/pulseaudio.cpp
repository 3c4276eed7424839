/*
 * Runs a private PulseAudio daemon with one null sink, its runtime and home directories inside the
 * fixture's folder. The constructor starts the daemon and polls it with pactl until it answers; a
 * failure is not thrown but left as text in why_not_. Later calls go through pactl(), which runs
 * the command-line client against the same socket, and the destructor ends the daemon.
 */
#include "support/pulseaudio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/fixture_process.h"

namespace quorvane::test {
namespace {

// Starts `argv` with the given extra environment; standard output goes to `out_fd` when it
// is not -1, everything else to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out_fd) {
    FixtureCommand command;
    command.argv = argv;
    command.env = env;
    command.stdout_fd = out_fd;
    return start_fixture_process(command);
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
    if (find_program("pulseaudio").empty() || find_program("pactl").empty()) {
        why_not_ = "pulseaudio or pactl is not installed";
        return;
    }
    const auto runtime = folder_.path() / "runtime";
    const auto home = folder_.path() / "home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, and the mode that
    // create_directories gives depends on the umask.
    chmod(runtime.c_str(), 0700);
    const auto socket = runtime / "pulse" / "native";
    server_ = "unix:" + socket.string();

    // With -n the default startup script is skipped, so only the modules named here are loaded.
    // The negative idle time keeps the daemon running while no client is connected.
    pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                  "--use-pid-file=no", "--disable-shm=yes",
                  "--load=module-null-sink sink_name=speakers rate=48000 "
                  "sink_properties=device.description=Speakers",
                  "--load=module-native-protocol-unix auth-anonymous=1"},
                 {{"XDG_RUNTIME_DIR", runtime.string()},
                  {"PULSE_RUNTIME_PATH", ""},
                  {"HOME", home.string()},
                  {"PULSE_SERVER", server_}},
                 -1);
    if (pid_ <= 0) {
        why_not_ = "could not start pulseaudio";
        return;
    }
    pulse_server_env_.emplace("PULSE_SERVER", server_);
    // The server is up once pactl reaches it; a loaded machine may take long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero timeout only looks whether the daemon has ended. Its status is then already
        // collected, so pid_ is reset to keep the destructor from acting on a number that may be
        // reused.
        if (wait_fixture_process(pid_, std::chrono::milliseconds(0))) {
            pid_ = -1;
            why_not_ = "pulseaudio exited at start";
            return;
        }
        // Checking for the socket first avoids starting a pactl process on each round before there
        // is anything to connect to.
        if (std::filesystem::exists(socket) && pactl({"info"}) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_not_ = "pulseaudio did not answer";
}

PulseAudioServer::~PulseAudioServer() {
    end_fixture_process(pid_, false);
}

// Returns pactl's exit code, or -1 if the pipe or the process could not be made or pactl did not
// exit normally, for instance when a signal killed it.
int PulseAudioServer::pactl(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    // Its own runtime and home folders: a client without them makes folders of its own in
    // the temporary folder.
    const pid_t pid = spawn(argv,
                            {{"PULSE_SERVER", server_},
                             {"XDG_RUNTIME_DIR", (folder_.path() / "runtime").string()},
                             {"PULSE_RUNTIME_PATH", ""},
                             {"HOME", (folder_.path() / "home").string()}},
                            fds[1]);
    if (output != nullptr) {
        // The parent's copy of the write end has to go first, or the read loop would never see the
        // end of the output. Reading comes before waiting because pactl would block on a full
        // pipe.
        close(fds[1]);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
            output->append(buffer, static_cast<size_t>(got));
        }
        close(fds[0]);
    }
    const std::optional<int> status =
        pid < 0 ? std::nullopt : wait_fixture_process(pid, std::chrono::hours(1));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> PulseAudioServer::add_sink(const std::string& name,
                                              const std::string& description) {
    std::string output;
    // The inner quotes are for PulseAudio's own argument parser and keep a description with
    // spaces, such as Living Room, together as one value.
    if (pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
               "sink_properties='device.description=\"" + description + "\"'"},
              &output) != 0) {
        return std::nullopt;
    }
    try {
        // On success load-module prints the new module's index, which unload() takes later. The
        // trailing newline is ignored, so "27\n" gives 27; output without a leading number throws
        // and becomes an empty result.
        return std::stoi(output);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool PulseAudioServer::unload(int module) {
    return pactl({"unload-module", std::to_string(module)}) == 0;
}

}  // namespace quorvane::test
