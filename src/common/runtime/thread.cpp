#include "common/runtime/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace quorvane {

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
    const std::string cut = cut_thread_name(name);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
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
