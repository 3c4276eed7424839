#include "desktop/service/service_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "desktop/service/install_service.h"
#include "desktop/service/service_files.h"
#include "desktop/service/service_update.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_hand_over.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/policy_file.h"
#include "net/supervision_records.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "os/linux/session_child.h"
#include "os/systemd/systemd_manager.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

Result<int> run_helper(const std::vector<std::string>& argv) {
    const std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    auto child =
        QV_TRY_CTX(os::SessionChild::spawn("/usr/sbin/" + argv.front(), argv, env), argv.front());
    if (auto code = child.wait_exit(30s)) {
        return *code;
    }
    child.stop();
    return failf("{}: не завершился за 30 секунд", argv.front());
}

Result<std::filesystem::path> own_executable() {
    return with_context(os::own_program_path(), "путь к программе");
}

Status install_with_system_hooks() {
    auto manager = QV_TRY(os::open_systemd_manager());
    InstallHooks hooks;
    hooks.manager = manager.get();
    hooks.run = run_helper;
    hooks.own_executable = QV_TRY(own_executable());
    hooks.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return install_service(hooks);
}

// The hand-over file as the owner's window left it. This copy runs as root: it never reads
// through a link (that would be whatever file the link names) nor more than a settings file
// may hold.
Result<std::string> read_hand_over(const std::filesystem::path& path) {
    QV_TRY(os::ensure_not_link(path));
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) {
            return failf("{} — ссылка; установка остановлена", path.string());
        }
        if (errno == ENOENT) {
            return failf("{}: {}", path.string(), "файл не найден");
        }
        return failf("{}: {}", path.string(), os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failf("{} — не обычный файл", path.string());
    }
    auto content = QV_TRY(os::read_up_to(fd.get(), unattended::kSettingsFileLimit));
    if (!content) {
        return fail("Файл системного хоста слишком большой");
    }
    return std::move(*content);
}

}  // namespace

Status install_unattended_settings(const std::filesystem::path& hand_over) {
    const auto content = QV_TRY(read_hand_over(hand_over));
    // Sealed with the owner's own key, which lies beside it in a folder of the owner's.
    const auto settings = QV_TRY(unattended::read_system_host_hand_over(
        hand_over, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
    const auto owner = os::parse_owner_text(settings.owner);
    if (!owner) {
        return fail("Некорректный владелец системного хоста");
    }
    const auto folder = os::machine_data_folder();
    QV_TRY(os::ensure_not_link(folder));
    // Root's alone to change.
    QV_TRY(os::open_owned_folder(folder, 0, 0755));
    const auto policy_path = folder / quorvane::net::kViewerPolicyFileName;
    QV_TRY(os::ensure_not_link(policy_path));
    // The system host's policy is root's: the owner changes it through the system host only
    // (viewer-action.json). One that is not root's (a former owner's, or one an earlier
    // release gave the owner) is replaced by the policy the owner handed over.
    struct stat policy_info {};
    const bool new_policy = ::lstat(policy_path.c_str(), &policy_info) != 0;
    if (new_policy || !S_ISREG(policy_info.st_mode) || policy_info.st_uid != 0) {
        const std::string policy = quorvane::net::to_json_text(settings.viewer_policy);
        QV_TRY(os::write_file_secure(
            policy_path, std::span(reinterpret_cast<const uint8_t*>(policy.data()), policy.size()),
            std::nullopt));
    }
    // The settings go to a fresh folder of their owner's, sealed with a new key there, so that
    // the owner may read and rewrite them later without elevation; the folder takes the place
    // of any former one only once they are in it.
    auto given =
        unattended::give_owner_folder(*owner, [&](const unattended::NewOwnerFolder& fresh) {
            return unattended::write_system_host_settings_in(settings, fresh.folder, fresh.path);
        });
    if (!given && new_policy) {
        std::error_code ignored;
        std::filesystem::remove(policy_path, ignored);
    }
    return given;
}

std::optional<Status> run_service_switch(std::string_view name,
                                         const command_line::Arguments& args) {
    if (name == "--install-service") {
        if (auto file = command_line::option_value(args, "--unattended-settings")) {
            if (auto written = install_unattended_settings(*file); !written) {
                return written;
            }
        }
        return install_with_system_hooks();
    }
    if (name == "--update-service") {
        if (!service_installed()) {
            return Status(fail("Системная служба не установлена"));
        }
        return install_with_system_hooks();
    }
    if (name == "--remove-service" || name == "--uninstall-service") {
        auto manager = os::open_systemd_manager();
        if (!manager) {
            return Status(fail(std::move(manager).error()));
        }
        InstallHooks hooks;
        hooks.manager = manager->get();
        hooks.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
        return remove_service(hooks);
    }
    if (name == "--sync-service-update") {
        auto message = sync_service_update(system_service_update_hooks());
        if (!message) {
            return Status(fail(std::move(message).error()));
        }
        if (*message) {
            std::printf("%s\n", (*message)->c_str());
            std::fflush(stdout);
        }
        return Status{};
    }
    return std::nullopt;
}

}  // namespace quorvane::service
