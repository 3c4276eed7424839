#include "common/runtime/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace quorvane {

namespace {
// The name of the process's first thread, kept inside the program only: the system's name of
// that thread is the name of the whole process (ps, top and pgrep show it), which stays the
// executable's.
std::string& first_thread_name() {
    static std::string name;
    return name;
}
}  // namespace

std::string cut_thread_name(std::string_view name) {
    if (name.size() <= max_thread_name_bytes) {
        return std::string(name);
    }
    size_t end = max_thread_name_bytes;
    // Step back over continuation bytes (10xxxxxx) so no character is split.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(name.substr(0, end));
}

void set_thread_name(std::string_view name) {
    std::string cut = cut_thread_name(name);
    if (is_main_thread()) {
        first_thread_name() = std::move(cut);
        return;
    }
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    if (is_main_thread() && !first_thread_name().empty()) {
        return first_thread_name();
    }
    std::array<char, 32> buffer{};
    if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) {
        return {};
    }
    return std::string(buffer.data());
}

bool is_main_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void name_main_thread() {
    if (is_main_thread()) {
        set_thread_name("main");
    }
}

}  // namespace quorvane
