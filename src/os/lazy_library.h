// Shared libraries that only some runs need are opened the first time they are needed, not
// when the program starts: each one costs the start its mapping and relocation, with the
// libraries it pulls in, before the window can show anything. The functions a module calls are
// defined by it as forwarders (QV_LAZY_FORWARD) that reach the real ones through the opened
// libraries.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

// Made once with `new` and never deleted: threads that are still running while the process
// exits may call through it after static objects are gone.
class LazyLibraries {
  public:
    // `what` names the libraries in errors ("FFmpeg", "PulseAudio"); `names` are their
    // sonames, opened in this order.
    LazyLibraries(const char* what, std::initializer_list<const char*> names);
    LazyLibraries(const LazyLibraries&) = delete;
    LazyLibraries& operator=(const LazyLibraries&) = delete;

    // Opens the libraries once; later calls give the first answer. Called before the first
    // forwarded function, so that a missing library is an error value.
    Status load();
    // The address of a function in the opened libraries. Ends the process with a line on
    // standard error when it is missing, which a successful `load` has ruled out.
    void* function(const char* name);

  private:
    const char* what_;
    std::vector<const char*> names_;
    std::once_flag once_;
    std::vector<void*> handles_;
    std::string error_;
};

}  // namespace quorvane::os

// The name of a function as the library exports it, after the header's renaming macros (ICU's
// version suffix) have been applied.
#define QV_LAZY_EXPORTED_NAME(name) QV_LAZY_STRING(name)
#define QV_LAZY_STRING(name) #name

// Defines the C function `name` with `parameters`, passing `arguments` on to the function of the
// same name in `libraries` (a LazyLibraries). The library's own header declares it, so a
// forwarder whose parameters differ from the library's does not compile.
#define QV_LAZY_FORWARD(libraries, result, name, parameters, arguments)                           \
    extern "C" result name parameters {                                                           \
        static const auto real =                                                                  \
            reinterpret_cast<decltype(&name)>((libraries).function(QV_LAZY_EXPORTED_NAME(name))); \
        return real arguments;                                                                    \
    }
