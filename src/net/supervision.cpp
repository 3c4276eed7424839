/*
 * Keeps the connected viewers and the access policy consistent under one mutex. Registration
 * checks the policy, stores an entry with the sending end of a permissions channel, and returns
 * the receiving end with a handle that unregisters on release. Owner commands either touch one
 * entry directly or edit a copy of the policy and commit it, which saves the file first, then
 * replaces the policy in memory, then drops viewers it no longer admits. A viewer leaving the
 * registry gets an absent value on its channel.
 */
#include "net/supervision.h"

#include <fmt/core.h>

#include "common/peer_text.h"
#include "common/random.h"
#include "net/policy_file.h"

namespace quorvane::net {
namespace {

using quorvane::fail;
using quorvane::Result;
using quorvane::Status;

constexpr const char* kDeviceBlocked = "Устройство заблокировано владельцем";
constexpr const char* kUnverifiedWhileBlocking =
    "На хосте есть заблокированные устройства. Обновите клиент для проверки его "
    "идентификатора.";
constexpr const char* kEndSessionsFirst = "Сначала завершите локальные сеансы";
constexpr const char* kViewerGone = "Зритель уже отключился";
constexpr const char* kKicked = "Владелец отключил зрителя";
constexpr const char* kBlockNeedsIdentity =
    "Зритель должен обновить Quorvane для блокировки устройства";
constexpr const char* kSaveFailed = "Не удалось сохранить настройки зрителей";
constexpr const char* kBlockedOrUnverified =
    "Устройство заблокировано или не подтвердило идентификатор";
constexpr const char* kNoName = "Имя не передано";

// Whether the policy keeps this viewer out: its device is blocked, or it proved no device
// while anything is blocked.
bool refused_by(const Policy& policy, const std::optional<std::string>& device) {
    // With X blocked, device X is refused, device Y admitted, and a viewer without a device
    // refused; with nothing blocked, all three pass.
    return device ? policy.blocked.contains(*device) : !policy.blocked.empty();
}

std::string new_session_key() {
    // Zero padding fixes the length at 32 digits: a half equal to 0x1f is written as fourteen
    // zeros and "1f".
    return fmt::format("{:016x}{:016x}", quorvane::random_u64(), quorvane::random_u64());
}

}  // namespace

ViewerRegistration::ViewerRegistration(std::shared_ptr<Supervision> supervision,
                                       std::string session)
    : supervision_(std::move(supervision)), session_(std::move(session)) {}

ViewerRegistration& ViewerRegistration::operator=(ViewerRegistration&& other) noexcept {
    if (this != &other) {
        // The entry held so far must be unregistered before its key is overwritten, or it would
        // stay in the registry.
        release();
        supervision_ = std::move(other.supervision_);
        session_ = std::move(other.session_);
    }
    return *this;
}

void ViewerRegistration::release() {
    // Moving the pointer out makes a second release find null and do nothing. The local copy also
    // keeps the registry, and the mutex in it, alive until unregister_viewer has returned.
    if (auto supervision = std::move(supervision_)) {
        unregister_viewer(*supervision, session_);
    }
}

Supervision::Supervision(std::optional<std::filesystem::path> policy_path, Policy policy)
    : policy_path_(std::move(policy_path)), policy_(std::move(policy)) {}

Result<std::shared_ptr<Supervision>> load_supervision(const std::filesystem::path& path) {
    auto policy = QV_TRY(read_policy_file(path));
    // An absent policy from the reader becomes the default one; a read error has already returned
    // above.
    return std::make_shared<Supervision>(path, policy.value_or(Policy{}));
}

Result<RegisteredViewer> register_viewer(const std::shared_ptr<Supervision>& supervision,
                                         std::optional<std::string> device,
                                         std::optional<std::string_view> name,
                                         std::shared_ptr<ViewerConnection> connection) {
    // Held from the policy check to the insertion, so a block cannot take effect between them and
    // miss this viewer.
    std::lock_guard lock(supervision->mutex_);
    if (refused_by(supervision->policy_, device)) {
        return fail(device ? kDeviceBlocked : kUnverifiedWhileBlocking);
    }
    std::string session = new_session_key();
    // emplace does not replace an existing entry, so the key has to be unused before it is
    // inserted.
    while (supervision->viewers_.contains(session)) {
        session = new_session_key();
    }
    // The channel starts with the same permissions as the entry below, so the session and a
    // snapshot agree from the beginning.
    auto [sender, receiver] = quorvane::make_watch<PermissionsUpdate>(Permissions{});
    SupervisedViewer viewer{
        .session = session,
        .name = name ? quorvane::strip_control_chars(*name, kViewerNameMaxChars) : kNoName,
        .device = std::move(device),
        .permissions = Permissions{},
        .updates = std::move(sender),
        .connection = std::move(connection),
    };
    supervision->viewers_.emplace(session, std::move(viewer));
    return RegisteredViewer{
        .session = session,
        .updates = std::move(receiver),
        .registration = ViewerRegistration(supervision, session),
    };
}

void unregister_viewer(Supervision& supervision, std::string_view session) {
    // The mutex is not recursive: calling this, or releasing a registration, while it is held
    // would deadlock.
    std::lock_guard lock(supervision.mutex_);
    const auto found = supervision.viewers_.find(std::string(session));
    // Normal after a kick or block: the entry is already gone when the session later releases its
    // registration.
    if (found == supervision.viewers_.end()) {
        return;
    }
    // Sent before the erase, because the sender lives inside the entry.
    found->second.updates.send_replace(std::nullopt);
    supervision.viewers_.erase(found);
}

Status set_policy(Supervision& supervision, const Policy& policy) {
    std::lock_guard lock(supervision.mutex_);
    // Checked first, so even an unchanged policy is refused while viewers are registered. It also
    // means no viewer has to be re-examined after the replacement.
    if (!supervision.viewers_.empty()) {
        return fail(kEndSessionsFirst);
    }
    if (policy == supervision.policy_) {
        return {};
    }
    // Saving comes before the assignment, so a failed write leaves the old policy in force.
    if (supervision.policy_path_) {
        QV_TRY(save_policy(*supervision.policy_path_, policy));
    }
    supervision.policy_ = policy;
    return {};
}

// The caller must hold the mutex. An equal policy returns at once, without a write or a pass over
// the viewers, who were already admitted under it.
Status Supervision::commit_locked(Policy policy) {
    if (policy == policy_) {
        return {};
    }
    if (policy_path_) {
        QV_TRY_CTX(save_policy(*policy_path_, policy), kSaveFailed);
    }
    policy_ = std::move(policy);
    // A block can reach beyond the chosen viewer. With a on device X, b on device Y and c without
    // a device, blocking X through a drops a and c and keeps b; further sessions of X go as well.
    for (auto it = viewers_.begin(); it != viewers_.end();) {
        if (refused_by(policy_, it->second.device)) {
            // The viewer is moved out because the erase destroys the entry, while disconnecting
            // still needs its connection and sender.
            SupervisedViewer viewer = std::move(it->second);
            it = viewers_.erase(it);
            disconnect_viewer(viewer, kBlockedOrUnverified);
        } else {
            ++it;
        }
    }
    return {};
}

Status apply_viewer_action(Supervision& supervision, const Action& action) {
    std::lock_guard lock(supervision.mutex_);
    auto& viewers = supervision.viewers_;
    // Edits go to this copy, so a refused command or failed save leaves the live policy as it was.
    Policy policy = supervision.policy_;
    if (const auto* set = std::get_if<Action::Permissions>(&action.command)) {
        const auto found = viewers.find(set->session);
        if (found == viewers.end()) {
            return fail(kViewerGone);
        }
        // The entry serves snapshots and the channel serves the session, so both are updated.
        // Permissions are not part of the policy, and nothing is saved.
        found->second.permissions = set->permissions;
        found->second.updates.send_replace(set->permissions);
        return {};
    }
    if (const auto* kick = std::get_if<Action::Kick>(&action.command)) {
        const auto found = viewers.find(kick->session);
        if (found == viewers.end()) {
            return fail(kViewerGone);
        }
        // A kick leaves the policy unchanged, so the same viewer may register again.
        SupervisedViewer viewer = std::move(found->second);
        viewers.erase(found);
        disconnect_viewer(viewer, kKicked);
        return {};
    }
    if (const auto* block = std::get_if<Action::Block>(&action.command)) {
        const auto found = viewers.find(block->session);
        if (found == viewers.end()) {
            return fail(kViewerGone);
        }
        // Blocking works by device identity; without one there is nothing to enter in the blocked
        // set.
        if (!found->second.device) {
            return fail(kBlockNeedsIdentity);
        }
        policy.blocked.insert(*found->second.device);
    } else if (const auto* unblock = std::get_if<Action::Unblock>(&action.command)) {
        // Erasing a device that is not blocked changes nothing, and the commit then succeeds
        // without writing.
        policy.blocked.erase(unblock->device);
    } else if (const auto* enable = std::get_if<Action::Enable>(&action.command)) {
        // Turning this off disconnects nobody, since refused_by looks only at the blocked set.
        policy.enabled = enable->value;
    }
    return supervision.commit_locked(std::move(policy));
}

// Takes no lock itself; the callers here already hold the mutex and have removed the viewer from
// the map.
void disconnect_viewer(SupervisedViewer& viewer, std::string_view reason) {
    // The connection's close goes first: a session that hears of the disconnect ends with
    // its own plain close, and of two closes the viewer reads only the one queued first.
    if (viewer.connection) {
        viewer.connection->close(kOwnerCloseCode, reason);
    }
    viewer.updates.send_replace(std::nullopt);
}

Snapshot supervision_snapshot(const Supervision& supervision) {
    // Policy and viewers are copied under one lock and so show the same moment. The viewers come
    // in order of their random session keys, not of arrival.
    std::lock_guard lock(supervision.mutex_);
    Snapshot snapshot{.policy = supervision.policy_, .viewers = {}};
    for (const auto& [session, viewer] : supervision.viewers_) {
        snapshot.viewers.push_back(Viewer{
            .session = session,
            .device = viewer.device,
            .name = viewer.name,
            .permissions = viewer.permissions,
        });
    }
    return snapshot;
}

size_t supervised_viewer_count(const Supervision& supervision) {
    std::lock_guard lock(supervision.mutex_);
    // With the policy switched off the entries remain registered, but the count reads 0.
    return supervision.policy_.enabled ? supervision.viewers_.size() : 0;
}

}  // namespace quorvane::net
