// The host's registry of the viewers connected right now, with the owner's access policy:
// who may connect (blocked devices), what each viewer may do (its permissions, pushed to its
// session through a latest-value channel), and the owner's kick and block. One mutex guards
// everything; every operation holds it for its whole run, the policy file write and the
// closing of connections included, so a connection's close must not call back in here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runtime/watch.h"
#include "net/supervision_records.h"

namespace quorvane::net {

// A viewer's permissions as its session sees them; the absent value means that the viewer
// was disconnected (unregistered, kicked or blocked).
using PermissionsUpdate = std::optional<Permissions>;
using PermissionsSender = quorvane::WatchSender<PermissionsUpdate>;
using PermissionsReceiver = quorvane::WatchReceiver<PermissionsUpdate>;

// The application close code of a connection the owner ended.
inline constexpr uint64_t kOwnerCloseCode = 2;
// How many characters of a viewer's computer name are kept.
inline constexpr size_t kViewerNameMaxChars = 100;

// The handle through which the registry closes a viewer's connection.
class ViewerConnection {
  public:
    virtual ~ViewerConnection() = default;
    // Closes the connection with an application error code and a reason.
    virtual void close(uint64_t code, std::string_view reason) = 0;
};

// One registered viewer.
struct SupervisedViewer {
    // 32 lower-case hexadecimal digits, the same text as its key in the registry.
    std::string session;
    // The computer name it sent, cleaned (register_viewer).
    std::string name;
    // The device identity it proved: 64 lower-case hexadecimal digits; absent without proof.
    std::optional<std::string> device;
    Permissions permissions;
    PermissionsSender updates;
    std::shared_ptr<ViewerConnection> connection;
};

class Supervision;

// The registry entry of one session; releasing it unregisters the viewer.
class ViewerRegistration {
  public:
    ViewerRegistration() = default;
    ViewerRegistration(std::shared_ptr<Supervision> supervision, std::string session);
    ViewerRegistration(ViewerRegistration&& other) noexcept = default;
    ViewerRegistration& operator=(ViewerRegistration&& other) noexcept;
    ~ViewerRegistration() { release(); }

    const std::string& session() const { return session_; }
    // Unregisters now (later calls and the destructor do nothing).
    void release();

  private:
    std::shared_ptr<Supervision> supervision_;
    std::string session_;
};

// What register_viewer gives the session.
struct RegisteredViewer {
    std::string session;
    PermissionsReceiver updates;
    ViewerRegistration registration;
};

class Supervision {
  public:
    // No policy file: changes stay in memory.
    explicit Supervision(std::optional<std::filesystem::path> policy_path = std::nullopt,
                         Policy policy = {});
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    const std::optional<std::filesystem::path>& policy_path() const { return policy_path_; }

  private:
    friend quorvane::Result<RegisteredViewer> register_viewer(const std::shared_ptr<Supervision>&,
                                                              std::optional<std::string>,
                                                              std::optional<std::string_view>,
                                                              std::shared_ptr<ViewerConnection>);
    friend void unregister_viewer(Supervision&, std::string_view);
    friend quorvane::Status set_policy(Supervision&, const Policy&);
    friend quorvane::Status apply_viewer_action(Supervision&, const Action&);
    friend Snapshot supervision_snapshot(const Supervision&);
    friend size_t supervised_viewer_count(const Supervision&);

    quorvane::Status commit_locked(Policy policy);

    mutable std::mutex mutex_;
    const std::optional<std::filesystem::path> policy_path_;
    Policy policy_;
    std::map<std::string, SupervisedViewer> viewers_;
};

// A new registry with `path` as its policy file and the policy read from it; a missing file
// gives the default policy and writes nothing. A damaged file fails with "Список блокировок
// Quorvane повреждён" over the reader's message; other read errors come as they are.
quorvane::Result<std::shared_ptr<Supervision>> load_supervision(const std::filesystem::path& path);

// Registers an authenticated viewer with all permissions granted. Refuses a blocked device
// ("Устройство заблокировано владельцем") and, while anything is blocked, a viewer without a
// device identity.
quorvane::Result<RegisteredViewer> register_viewer(const std::shared_ptr<Supervision>& supervision,
                                                   std::optional<std::string> device,
                                                   std::optional<std::string_view> name,
                                                   std::shared_ptr<ViewerConnection> connection);

// Removes the viewer if it is still registered and tells its session it is disconnected; its
// connection is left alone.
void unregister_viewer(Supervision& supervision, std::string_view session);

// Replaces the whole policy; refused with "Сначала завершите локальные сеансы" while any
// viewer is registered. Writes the policy file when one is set and the policy changed.
quorvane::Status set_policy(Supervision& supervision, const Policy& policy);

// Carries out one owner's command; the error text is shown to the owner.
quorvane::Status apply_viewer_action(Supervision& supervision, const Action& action);

// Ends a viewer taken out of the registry: closes its connection with code 2 and `reason`,
// then tells its session (in this order, so that the viewer reads `reason`).
void disconnect_viewer(SupervisedViewer& viewer, std::string_view reason);

Snapshot supervision_snapshot(const Supervision& supervision);

// The number of registered viewers while the policy's `enabled` is on, else 0.
size_t supervised_viewer_count(const Supervision& supervision);

}  // namespace quorvane::net
