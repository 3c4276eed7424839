// What a viewer connection records for waking the host later: the host's adapters and its
// grant in the wake profile of this computer, and the viewer's wake key sent to the host.
// Trouble here is logged and never ends the connection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/wol/wake_store.h"
#include "proto/session_records.h"
#include "proto/wake_records.h"

namespace quorvane::viewer {

// The wake profile of the computer one connection shows. The store is opened on first use.
class ViewerWake {
  public:
    // `data_folder`: where "wake.json" lives, or why there is no such folder.
    ViewerWake(std::string computer_key, Result<std::filesystem::path> data_folder);

    const std::string& computer_key() const { return computer_key_; }

    // Makes or reads the viewer's wake key for this computer and keeps the ID servers;
    // gives the public key to send in `GetWakeAccess`.
    Result<quorvane::proto::Bytes> remember_access(const std::vector<std::string>& servers);
    // `WakeAdapters` from the host; a failure is logged at warning level.
    void store_adapters(std::vector<quorvane::proto::WakeAdapter> adapters);
    // `WakeAccess` from the host; a failure is logged at warning level.
    void store_grant(const quorvane::proto::Grant& grant);

  private:
    Result<quorvane::net::wol::WakeStore*> store();

    std::string computer_key_;
    Result<std::filesystem::path> data_folder_;
    std::optional<quorvane::net::wol::WakeStore> store_;
};

}  // namespace quorvane::viewer
