#include <cstdio>

#include "build_settings.h"

int main() {
    std::printf("Quorvane %s\n", quorvane::build::kVersion);
    return 0;
}
