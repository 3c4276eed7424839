/*
 * Runs sodium_init in a function-local static's initialiser, so concurrent first callers wait for
 * a single run.
 */
#include "net/sodium_init.h"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace quorvane_net {

void ensure_sodium() {
    static const bool ready = [] {
        // A return of 1 means already initialised, so only negative values are failures.
        if (sodium_init() < 0) {
            std::fputs("libsodium: инициализация не удалась\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace quorvane_net
