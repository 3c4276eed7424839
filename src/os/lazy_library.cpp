/*
 * Opens a fixed list of shared libraries on first use and looks up functions in them. The first
 * load stores either all the handles or an error text, and later calls only read that stored
 * outcome, so a failed load is not retried.
 */
#include "os/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::os {

LazyLibraries::LazyLibraries(const char* what, std::initializer_list<const char*> names)
    : what_(what), names_(names) {}

Status LazyLibraries::load() {
    std::call_once(once_, [this] {
        for (const char* name : names_) {
            // Never closed: the libraries' objects and callbacks live as long as the process.
            void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* reason = dlerror();
                error_ = reason != nullptr ? reason : name;
                return;
            }
            handles_.push_back(handle);
        }
    });
    if (!error_.empty()) {
        return failf("{} не загрузился: {}", what_, error_);
    }
    return {};
}

void* LazyLibraries::function(const char* name) {
    if (load()) {
        // Libraries are searched in the order they were opened, so the first one exporting the
        // name wins.
        for (void* handle : handles_) {
            if (void* function = dlsym(handle, name)) {
                return function;
            }
        }
    }
    std::fprintf(stderr, "%s: нет функции %s (%s)\n", what_, name, error_.c_str());
    std::abort();
}

}  // namespace quorvane::os
