/*
 * Hands the arguments to the start-up code and returns its result.
 */
#include "desktop/startup.h"

int main(int argc, char** argv) {
    return quorvane::startup::run_main(argc, argv);
}
