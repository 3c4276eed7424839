/*
 * Keeps the Wake-on-LAN data of one computer, identified by its key, in a store opened on first
 * use. Preparing access reports failures to the caller, while saving adapters or a grant only logs
 * them, so a store that cannot be written does not interrupt the session.
 */
#include "desktop/viewer/viewer_wake.h"

#include "common/log.h"

namespace quorvane::viewer {
namespace {

constexpr std::string_view kTarget = "quorvane::viewer";
namespace wol = quorvane::net::wol;

}  // namespace

ViewerWake::ViewerWake(std::string computer_key, Result<std::filesystem::path> data_folder)
    : computer_key_(std::move(computer_key)), data_folder_(std::move(data_folder)) {}

Result<wol::WakeStore*> ViewerWake::store() {
    // A folder that could not be determined is remembered as an error, and every call returns a
    // copy of it.
    if (!data_folder_) {
        return fail(data_folder_.error());
    }
    if (!store_) {
        store_ = wol::open_wake_store(*data_folder_);
    }
    // Points into this object's own member, so it must not be kept beyond the object's lifetime.
    return &*store_;
}

Result<quorvane::proto::Bytes> ViewerWake::remember_access(
    const std::vector<std::string>& servers) {
    wol::WakeStore* wake_store = QV_TRY(store());
    const auto key = QV_TRY(wol::remember_wake_access(*wake_store, computer_key_, servers));
    return quorvane::proto::Bytes(key.begin(), key.end());
}

void ViewerWake::store_adapters(std::vector<quorvane::proto::WakeAdapter> adapters) {
    auto wake_store = store();
    // A store that is unavailable and a write that failed end up in the same status, so one
    // warning covers both.
    Status stored = wake_store
                        ? wol::store_wake_adapters(**wake_store, computer_key_, std::move(adapters))
                        : fail(std::move(wake_store).error());
    if (!stored) {
        log_warn(kTarget, "сохранить Wake-on-LAN: {}", stored.error().full());
    }
}

void ViewerWake::store_grant(const quorvane::proto::Grant& grant) {
    auto wake_store = store();
    Status stored = wake_store ? wol::store_wake_grant(**wake_store, computer_key_, grant)
                               : fail(std::move(wake_store).error());
    if (!stored) {
        log_warn(kTarget, "Разрешение пробуждения: {}", stored.error().message());
    }
}

}  // namespace quorvane::viewer
