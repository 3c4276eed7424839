/*
 * Serves HTTP over loopback with blocking sockets, one thread that accepts and one more for each
 * connection. A connection thread does the TLS handshake if there is a certificate, reads up to
 * the blank line, logs the request and lets the handler answer through a reply object. The mutex
 * guards the handler, the request log and the list of open sockets. Shutdown rests on a pipe that
 * gets one byte which is never read, so its read end stays readable and wakes the acceptor as well
 * as handlers that hold a connection silent.
 */
#include "support/net/test_web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvane::net::test {

namespace {

// Writes straight to the socket, which it borrows: the connection thread closes it after the
// handler returns.
class PlainReply : public WebReply {
  public:
    PlainReply(int fd, int stop_fd) : WebReply(fd), fd_(fd), stop_fd_(stop_fd) {}
    bool send(std::span<const uint8_t> bytes) override {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // A send may take only part of the bytes, so the loop goes on from `sent`.
            // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that would end
            // the process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void hold_silent() override {
        // The wait has no timeout and leaves the stop byte in the pipe, so other waiting
        // connections see it too.
        pollfd stop{stop_fd_, POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
    }

  private:
    int fd_;
    int stop_fd_;
};

class TlsReply : public WebReply {
  public:
    TlsReply(gnutls_session_t session, int fd, int stop_fd)
        : WebReply(fd), session_(session), stop_fd_(stop_fd) {}
    bool send(std::span<const uint8_t> bytes) override {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // One call sends at most one TLS record, by default up to 16384 bytes: 40000 bytes
            // take three calls, of 16384, 16384 and 7232. An interrupted call is repeated with the
            // same arguments, as GnuTLS requires.
            const ssize_t n =
                gnutls_record_send(session_, bytes.data() + sent, bytes.size() - sent);
            if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void hold_silent() override {
        pollfd stop{stop_fd_, POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
    }

  private:
    gnutls_session_t session_;
    int stop_fd_;
};

}  // namespace

// Nothing goes out at this point: the reset is sent when the connection thread closes the socket
// after the handler. The flag makes a TLS connection skip its closing alert.
void WebReply::reset() {
    // Closing a socket that lingers for no time sends a reset.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    reset_ = true;
}

// The port in the address stays zero, so the kernel picks a free one and getsockname tells which.
// The caller owns the returned descriptor.
int listen_on_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("listen");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The length counts bytes, not characters: "hello" gives Content-Length: 5.
std::string http_ok(std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

TestWebServer::TestWebServer(WebHandler handler) : handler_(std::move(handler)) {
    start();
}

// The certificate is stored before the threads start, since they read it without the lock to
// choose between TLS and plain HTTP.
TestWebServer::TestWebServer(WebHandler handler,
                             std::shared_ptr<const quic::CertifiedKey> certificate)
    : certificate_(std::move(certificate)), handler_(std::move(handler)) {
    start();
}

// The pipe and the listener must exist before the acceptor runs, because its first step polls
// both.
void TestWebServer::start() {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    listen_fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor is joined first, so no connection is added afterwards, then
// blocked reads are woken, then the connection threads are joined, and only then are the shared
// descriptors closed.
TestWebServer::~TestWebServer() {
    stopping_ = true;
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting a socket down ends a pending read or write but keeps the descriptor, which its
        // own thread still has to close.
        for (const int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The mutex is not held here, since each connection thread takes it while finishing and would
    // otherwise deadlock with this join.
    for (auto& connection : connections_) {
        connection.join();
    }
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::vector<std::string> TestWebServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// A request whose handler was already copied keeps the old one; later requests get the new one.
void TestWebServer::set_handler(WebHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TestWebServer::accept_loop() {
    for (;;) {
        pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[1].revents != 0 || stopping_) {
            return;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The socket is listed before its thread starts, so the thread finds it there when it
        // finishes.
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestWebServer::serve(int fd) {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    // Each way out goes through here. The descriptor leaves the list before it is closed, so the
    // destructor cannot shut down an unrelated socket that was given the same number.
    const auto finish = [&] {
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
        {
            std::lock_guard lock(mutex_);
            open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
        }
        ::close(fd);
    };
    if (certificate_) {
        gnutls_x509_crt_t chain[1] = {certificate_->certificate()};
        if (gnutls_certificate_allocate_credentials(&credentials) < 0 ||
            gnutls_certificate_set_x509_key(credentials, chain, 1, certificate_->key()) < 0 ||
            gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0 ||
            gnutls_priority_set_direct(session, "NORMAL", nullptr) < 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
            finish();
            return;
        }
        gnutls_transport_set_int(session, fd);
        int rv = 0;
        // Non-fatal results, such as an interruption or a warning alert, only repeat the
        // handshake.
        do {
            rv = gnutls_handshake(session);
        } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
        if (rv < 0) {
            finish();
            return;
        }
    }
    std::string request;
    char buffer[4096];
    // The whole text is searched after each read, so a blank line split between two reads is
    // found. Body bytes that arrive in the same read stay in the request.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = session != nullptr ? gnutls_record_recv(session, buffer, sizeof buffer)
                                             : ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN)) {
            continue;
        }
        if (n <= 0) {
            finish();
            return;
        }
        request.append(buffer, static_cast<size_t>(n));
    }
    // The handler is copied under the lock and called outside it, so one that blocks does not stop
    // other connections or set_handler.
    WebHandler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    if (session != nullptr) {
        TlsReply reply(session, fd, stop_pipe_[0]);
        handler(request, reply);
        if (!reply.was_reset()) {
            // This sends the closing alert without waiting for the peer's, so a silent client
            // cannot stall the thread.
            gnutls_bye(session, GNUTLS_SHUT_WR);
        }
    } else {
        PlainReply reply(fd, stop_pipe_[0]);
        handler(request, reply);
    }
    finish();
}

}  // namespace quorvane::net::test
