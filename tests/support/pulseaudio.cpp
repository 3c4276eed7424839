#include "support/pulseaudio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quorvane::test {
namespace {

// Starts `argv` with the given extra environment; standard output goes to `out_fd` when it
// is not -1, everything else to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int out_fd) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    for (const auto& entry : environment) {
        putenv(const_cast<char*>(entry.c_str()));
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

bool has_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) {
            end = paths.size();
        }
        auto candidate = std::filesystem::path(paths.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
    if (!has_program("pulseaudio") || !has_program("pactl")) {
        why_not_ = "pulseaudio or pactl is not installed";
        return;
    }
    const auto runtime = folder_.path() / "runtime";
    const auto home = folder_.path() / "home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    chmod(runtime.c_str(), 0700);
    const auto socket = runtime / "pulse" / "native";
    server_ = "unix:" + socket.string();

    pid_ = spawn(
        {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
         "--use-pid-file=no", "--disable-shm=yes",
         "--load=module-null-sink sink_name=speakers rate=48000 "
         "sink_properties=device.description=Speakers",
         "--load=module-native-protocol-unix auth-anonymous=1"},
        {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(), "PULSE_SERVER=" + server_},
        -1);
    if (pid_ <= 0) {
        why_not_ = "could not start pulseaudio";
        return;
    }
    pulse_server_env_.emplace("PULSE_SERVER", server_);
    // The server is up once pactl reaches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_not_ = "pulseaudio exited at start";
            return;
        }
        if (std::filesystem::exists(socket) && pactl({"info"}) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_not_ = "pulseaudio did not answer";
}

PulseAudioServer::~PulseAudioServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

int PulseAudioServer::pactl(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe(fds) != 0) {
        return -1;
    }
    pid_t pid = spawn(argv, {"PULSE_SERVER=" + server_}, fds[1]);
    if (output != nullptr) {
        close(fds[1]);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
            output->append(buffer, static_cast<size_t>(got));
        }
        close(fds[0]);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> PulseAudioServer::add_sink(const std::string& name,
                                              const std::string& description) {
    std::string output;
    if (pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
               "sink_properties='device.description=\"" + description + "\"'"},
              &output) != 0) {
        return std::nullopt;
    }
    try {
        return std::stoi(output);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool PulseAudioServer::unload(int module) {
    return pactl({"unload-module", std::to_string(module)}) == 0;
}

}  // namespace quorvane::test
