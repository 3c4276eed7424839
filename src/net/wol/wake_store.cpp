/*
 * Keeps the wake profiles in memory and brings them in step with one file, which is read and
 * written whole. The functions that record servers, adapters, a grant or an edited profile take
 * the process-wide lock, re-read the file, change one profile and write the map back. The re-read
 * has to come before the profile is looked up, because it replaces the map and the profiles a
 * reference could point to. An error before the save leaves the file as it was.
 */
#include "net/wol/wake_store.h"

#include <unistd.h>

#include <algorithm>

#include "common/hex.h"
#include "common/log.h"
#include "common/peer_text.h"
#include "common/white_space.h"
#include "net/wol/adapter_order.h"
#include "net/wol/mac.h"
#include "net/wol/relay_settings.h"
#include "os/linux/atomic_file.h"
#include "os/linux/known_folders.h"
#include "os/linux/state_file.h"
#include "proto/socket_addr.h"

namespace quorvane::net::wol {
namespace {

using quorvane::fail;
using quorvane::Result;
using quorvane::Status;

constexpr std::string_view kTarget = "quorvane_net::wol";

// Reads the file into the store's map when it can; otherwise the map stays and a file with
// content that cannot be read is marked to be kept aside.
bool load_into(WakeStore& store) {
    auto content = quorvane::os::read_state_file(store.path);
    if (!content) {
        quorvane::log_debug(kTarget, "{} не читается: {}", store.path.string(),
                            content.error().full());
        store.keep_file_aside = true;
        return false;
    }
    // A missing or blank file has nothing worth a copy, so the mark is cleared. The map isn't
    // emptied: a reload then goes on with the profiles in memory.
    if (!*content || quorvane::trim_white_space(**content).empty()) {
        store.keep_file_aside = false;
        return false;
    }
    auto parsed = parse_wake_file(**content);
    if (!parsed) {
        quorvane::log_debug(kTarget, "{} повреждён: {}", store.path.string(),
                            parsed.error().full());
        store.keep_file_aside = true;
        return false;
    }
    // The map is replaced only after the whole text has parsed, so a damaged file can't leave it
    // half filled.
    store.profiles = std::move(*parsed);
    store.keep_file_aside = false;
    return true;
}

// The wake key kept for a computer: hexadecimal text of its PKCS#8 document.
Result<DeviceKey> read_wake_key(const Access& access) {
    const auto document = quorvane::decode_hex(access.private_key);
    if (!document) {
        return fail("Ключ пробуждения повреждён");
    }
    auto key = DeviceKey::from_pkcs8(*document);
    if (!key) {
        return fail("повреждён ключ устройства");
    }
    return std::move(*key);
}

}  // namespace

WakeStore open_wake_store(const std::filesystem::path& data_folder) {
    WakeStore store;
    store.path = data_folder / kWakeFileName;
    load_into(store);
    return store;
}

bool reload_wake_store(WakeStore& store) {
    return load_into(store);
}

// Takes no lock itself; the functions below call it while they hold wake_store_lock.
Status save_wake_store(WakeStore& store) {
    const auto folder = store.path.parent_path();
    QV_TRY(quorvane::os::open_owned_folder(folder, ::geteuid(), 0700));
    // The copy must exist before the write below replaces the file. If copying fails, the function
    // returns with the mark still set, so the old content stays and the next save tries again.
    if (store.keep_file_aside) {
        const auto aside = QV_TRY(quorvane::os::keep_damaged_file(store.path));
        if (aside) {
            quorvane::log_warn(kTarget, "файл пробуждения {} повреждён; его копия сохранена как {}",
                               store.path.string(), aside->string());
        }
        store.keep_file_aside = false;
    }
    return quorvane::os::write_file_atomic(store.path, wake_file_text(store.profiles));
}

Profile wake_profile_for(const WakeStore& store, const std::string& key) {
    const auto found = store.profiles.find(key);
    return found != store.profiles.end() ? found->second : Profile{};
}

Profile& wake_profile_entry(WakeStore& store, const std::string& key) {
    // try_emplace leaves an existing profile untouched and gives its place. The reference is good
    // only until the next reload of the store.
    return store.profiles.try_emplace(key).first->second;
}

std::mutex& wake_store_lock() {
    // A function-local static is constructed once, even when several threads make the first call
    // together. The mutex isn't recursive, so a thread that holds it must not call the functions
    // that take it.
    static std::mutex lock;
    return lock;
}

Result<Ed25519PublicKey> remember_wake_access(WakeStore& store, const std::string& key,
                                              const std::vector<std::string>& servers) {
    const std::lock_guard lock(wake_store_lock());
    reload_wake_store(store);
    Profile& profile = wake_profile_entry(store, key);
    if (profile.access.private_key.empty()) {
        const DeviceKey fresh = QV_TRY(load_device_key());
        profile.access.private_key = device_key_text(fresh);
    }
    // The key is read back from its stored text before the save, so text that can't be read ends
    // the call with the file unchanged.
    const DeviceKey wake_key = QV_TRY(read_wake_key(profile.access));
    std::vector<std::string> kept;
    for (const auto& server : servers) {
        // The limit counts servers kept, not looked at: with ten names of which the first is
        // empty, the second to ninth are kept.
        if (kept.size() == kMaxWakeServers) {
            break;
        }
        if (!server.empty() && server.size() <= kMaxWakeServerBytes) {
            kept.push_back(server);
        }
    }
    profile.access.servers = std::move(kept);
    QV_TRY(save_wake_store(store));
    return wake_key.public_key();
}

Status store_wake_adapters(WakeStore& store, const std::string& key,
                           std::vector<quorvane::proto::WakeAdapter> adapters) {
    std::vector<quorvane::proto::WakeAdapter> kept;
    // Here the limit counts adapters looked at: of 20 with three unreadable MACs among the first
    // 16, 13 are kept.
    const size_t looked_at = std::min(adapters.size(), kMaxWakeAdapters);
    for (size_t i = 0; i < looked_at; ++i) {
        auto& adapter = adapters[i];
        if (!parse_mac(adapter.mac)) {
            continue;
        }
        adapter.name = quorvane::strip_control_chars(adapter.name, kMaxAdapterNameChars);
        kept.push_back(std::move(adapter));
    }
    sort_adapters(kept);

    const std::lock_guard lock(wake_store_lock());
    reload_wake_store(store);
    Profile& profile = wake_profile_entry(store, key);
    profile.adapters = kept;
    // With no usable adapter the list is emptied but the old MAC and destination stay. A profile
    // with its own MAC that doesn't follow the host keeps its target too.
    if (!kept.empty() && (profile.mac.empty() || profile.automatic)) {
        // Both values are read before aiming, which overwrites the destination they depend on.
        const bool was_automatic = profile.automatic;
        const bool had_default_destination = profile.destination == kDefaultWakeDestination;
        aim_profile_at_adapter(profile, kept.front());
        if (!was_automatic) {
            // Only a profile still at the default destination follows the host from now on.
            profile.automatic = had_default_destination;
        }
    }
    return save_wake_store(store);
}

Status store_wake_grant(WakeStore& store, const std::string& key,
                        const quorvane::proto::Grant& grant, const UnixClock& now) {
    // Checked before the lock and the reload, so a grant that fails changes nothing.
    QV_TRY(verify_grant(grant, now));
    const std::lock_guard lock(wake_store_lock());
    reload_wake_store(store);
    // Looked up with find, so a grant for an unknown computer adds no profile.
    const auto found = store.profiles.find(key);
    if (found == store.profiles.end() || found->second.access.private_key.empty()) {
        return fail("Нет ключа пробуждения");
    }
    Profile& profile = found->second;
    const DeviceKey wake_key = QV_TRY(read_wake_key(profile.access));
    // A wake request is checked against the grant's viewer key, so a grant for another key would
    // be useless with this one.
    if (!std::equal(wake_key.public_key().begin(), wake_key.public_key().end(),
                    grant.viewer.begin(), grant.viewer.end())) {
        return fail("Разрешение выдано другому зрителю");
    }
    profile.access.grant = grant;
    // Without this, an unset mode would mean Relay for a profile that has a relay; a mode already
    // chosen stays.
    if (!profile.mode) {
        profile.mode = WakeMode::Auto;
    }
    return save_wake_store(store);
}

Status save_wake_profile(WakeStore& store, const std::string& key, Profile profile) {
    // Only the check matters here; the MAC is stored as the text that was given.
    QV_TRY(parse_mac(profile.mac));
    if (profile.mode == WakeMode::Local) {
        const auto target =
            quorvane::proto::parse_socket_addr(quorvane::trim_white_space(profile.destination));
        if (!target) {
            return fail(bad_wake_target_error());
        }
        if (!target->address().is_v4() || target->port() == 0) {
            return fail("Wake-on-LAN требует IPv4-адрес и непустой UDP-порт");
        }
    }
    // An unset mode counts as Relay only when a relay is present, so the missing relay below can
    // only come from an explicit choice.
    if (effective_mode(profile) == WakeMode::Relay) {
        if (!profile.relay) {
            return fail("Посредник не указан");
        }
        QV_TRY(check_relay_settings(*profile.relay));
    }
    const std::lock_guard lock(wake_store_lock());
    reload_wake_store(store);
    // The edited copy may be older than the file, for instance from before a grant arrived, so the
    // access part comes from the freshly read profile.
    const auto found = store.profiles.find(key);
    if (found != store.profiles.end()) {
        profile.access = found->second.access;
    }
    store.profiles[key] = std::move(profile);
    return save_wake_store(store);
}

}  // namespace quorvane::net::wol
