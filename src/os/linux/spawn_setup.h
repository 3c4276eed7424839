// The file actions and attributes of one posix_spawn, released however the spawn ends.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace quorvane::os {

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with every signal at its default and none blocked, whatever this
    // process ignores or blocks; `extra_flags` are added to the spawn flags (POSIX_SPAWN_SETSID).
    // Gives 0 or the error number.
    int reset_signals(short extra_flags = 0) {
        sigset_t all_signals;
        sigset_t no_signals;
        sigfillset(&all_signals);
        sigemptyset(&no_signals);
        int error = posix_spawnattr_setsigdefault(&attributes, &all_signals);
        if (error == 0) {
            error = posix_spawnattr_setsigmask(&attributes, &no_signals);
        }
        if (error == 0) {
            error = posix_spawnattr_setflags(
                &attributes,
                static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
        }
        return error;
    }
};

// The texts as the null-ended array of pointers posix_spawn takes; valid while they live.
inline std::vector<char*> spawn_pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& text : texts) {
        out.push_back(const_cast<char*>(text.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace quorvane::os
