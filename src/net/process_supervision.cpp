#include "net/process_supervision.h"

#include <mutex>

namespace quorvane::net {
namespace {

struct Cell {
    std::mutex mutex;
    std::shared_ptr<Supervision> supervision;
};

// Never destroyed: a thread the process leaves running when it ends (the tray's, after the
// window's end stopped waiting for it) may still ask for the supervision during the exit.
Cell& cell() {
    static Cell* const instance = new Cell;
    return *instance;
}

}  // namespace

std::shared_ptr<Supervision> process_supervision() {
    std::lock_guard lock(cell().mutex);
    if (!cell().supervision) {
        cell().supervision = std::make_shared<Supervision>();
    }
    return cell().supervision;
}

bool process_supervision_installed() {
    std::lock_guard lock(cell().mutex);
    return cell().supervision != nullptr;
}

std::shared_ptr<Supervision> install_process_supervision(std::shared_ptr<Supervision> supervision) {
    std::lock_guard lock(cell().mutex);
    if (!cell().supervision) {
        cell().supervision = std::move(supervision);
    }
    return cell().supervision;
}

}  // namespace quorvane::net
