/*
 * Binds and listens on a Unix sequenced-packet socket but never accepts, so connections stay in
 * the backlog; any failure gives an empty descriptor.
 */
#include "support/silent_broker_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace quorvane::test {

UniqueFd listen_without_taking(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must leave room for its terminating zero, which the copy below includes.
    if (text.size() >= sizeof(address.sun_path)) {
        return UniqueFd();
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace quorvane::test
