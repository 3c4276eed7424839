// Named operating-system threads for blocking work ("capture", "viewer", ...).
// Linux keeps at most 15 bytes of a thread name; longer names are cut there,
// the same way everywhere, so one name always shows up the same.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorvane {

inline constexpr size_t max_thread_name_bytes = 15;

// `name` cut to at most 15 bytes, never inside a UTF-8 sequence.
std::string cut_thread_name(std::string_view name);

// Names the calling thread. The process's first thread keeps its name inside the program:
// on Linux the system's name of that thread is the process's name, which stays the
// executable's.
void set_thread_name(std::string_view name);

// The calling thread's name: the one given to it, else the one the system keeps.
std::string current_thread_name();

// Whether the calling thread is the process's first thread.
bool is_main_thread();

// Names the process's first thread "main" (inside the program only, as above); does nothing
// on any other thread.
void name_main_thread();

// Starts a thread that names itself `name` and then runs `body`.
template <class F>
std::thread spawn_thread(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_thread_name(name);
        std::invoke(std::move(body));
    });
}

}  // namespace quorvane
