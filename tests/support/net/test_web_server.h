// A local web server for the self-update's clients: plain HTTP or TLS (GnuTLS,
// with a certificate made at test time) on 127.0.0.1, one request per
// connection, answered by a handler that may send anything: good answers,
// broken headers, short bodies, or nothing at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/quic/tls.h"

namespace quorvane::net::test {

// The answering side of one connection.
class WebReply {
  public:
    virtual ~WebReply() = default;
    // Sends bytes as they are; false once the peer is gone.
    virtual bool send(std::span<const uint8_t> bytes) = 0;
    bool send(std::string_view text) {
        return send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // Keeps the connection open without a word until the server stops.
    virtual void hold_silent() = 0;
    // Ends the connection with a reset (RST), as a host or a middlebox that drops it does,
    // instead of closing it.
    void reset();
    bool was_reset() const { return reset_; }

  protected:
    explicit WebReply(int fd) : fd_(fd) {}

  private:
    int fd_;
    bool reset_ = false;
};

// Called with the request's text (up to and including the blank line).
using WebHandler = std::function<void(const std::string& request, WebReply& reply)>;

// A TCP listener on 127.0.0.1 at a free port, which it writes to `port`; throws when it
// cannot listen.
int listen_on_loopback(uint16_t& port);

// "HTTP/1.1 200 OK", Content-Length and the body.
std::string http_ok(std::string_view body);

class TestWebServer {
  public:
    // Plain HTTP.
    explicit TestWebServer(WebHandler handler);
    // TLS presenting `certificate` with its key.
    TestWebServer(WebHandler handler, std::shared_ptr<const quic::CertifiedKey> certificate);
    ~TestWebServer();
    TestWebServer(const TestWebServer&) = delete;
    TestWebServer& operator=(const TestWebServer&) = delete;

    uint16_t port() const { return port_; }
    // The requests received so far, in order.
    std::vector<std::string> requests() const;
    void set_handler(WebHandler handler);

  private:
    void start();
    void accept_loop();
    void serve(int fd);

    std::shared_ptr<const quic::CertifiedKey> certificate_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    WebHandler handler_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> open_fds_;
    std::thread acceptor_;
};

}  // namespace quorvane::net::test
