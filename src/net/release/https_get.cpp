#include "net/release/https_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/system_error.h"
#include "net/catalog/http_client.h"
#include "net/tls_errors.h"
#include "net/tls_library.h"

namespace quorvane::net::release {

namespace {

struct Certificate {
    gnutls_x509_crt_t handle = nullptr;
    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    Certificate(Certificate&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ~Certificate() {
        if (handle != nullptr) {
            gnutls_x509_crt_deinit(handle);
        }
    }
};

Result<Certificate> import_der(const std::vector<uint8_t>& der) {
    Certificate certificate;
    if (int rv = gnutls_x509_crt_init(&certificate.handle); rv < 0) {
        return fail(os_error_text(tls_error_code(rv)));
    }
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                               static_cast<unsigned>(der.size())};
    if (int rv = gnutls_x509_crt_import(certificate.handle, &datum, GNUTLS_X509_FMT_DER); rv < 0) {
        return fail(
            fmt::format("сертификат сервера не читается: {}", os_error_text(tls_error_code(rv))));
    }
    return certificate;
}

// The bytes of an IP address literal, or nothing.
std::optional<std::vector<uint8_t>> ip_bytes(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v4);
        return std::vector<uint8_t>(p, p + sizeof v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v6);
        return std::vector<uint8_t>(p, p + sizeof v6);
    }
    return std::nullopt;
}

// What the handshake's verify callback reads and leaves.
struct VerifyContext {
    const ReleaseTrust* trust = nullptr;
    std::optional<Error> refusal;
};

int verify_callback(gnutls_session_t session) {
    auto* context = static_cast<VerifyContext*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    std::vector<std::vector<uint8_t>> chain;
    for (unsigned i = 0; i < count; ++i) {
        chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
    }
    if (chain.empty()) {
        context->refusal = Error("сервер релизов не показал сертификат");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (auto verified = context->trust->verify(chain, std::time(nullptr)); !verified) {
        context->refusal = std::move(verified).error();
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Why the transport gave up on the host before the call it served did: the exchange's deadline,
// the caller, or the limit of one wait (a host silent for a whole read's limit).
enum class Stopped { No, Deadline, Abandoned, WaitLimit };

// How often a wait looks at the caller's abandon flag.
constexpr std::chrono::milliseconds kAbandonCheck{100};

// The socket under the TLS session, read ahead: GnuTLS asks for each record's
// five-byte header and then its body, two system calls per 16 KiB record; a
// larger buffer serves many records from one. Every wait for the host keeps its own
// limit (a read's, a write's) and ends by the exchange's deadline, so a host that
// sends a byte now and then cannot stretch the exchange past it.
class BufferedSocket {
  public:
    BufferedSocket(int fd, const ExchangeDeadline& deadline)
        : fd_(fd), deadline_(deadline), buffer_(kReadAhead) {}

    static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size) {
        return static_cast<BufferedSocket*>(self)->read(data, size);
    }
    static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size) {
        return static_cast<BufferedSocket*>(self)->write(data, size);
    }
    // Whether the socket's receive time-out ran out since the last call: GnuTLS reports
    // it as "try again", which it also answers after a post-handshake message (a TLS 1.3
    // session ticket) that carried no data.
    bool take_timed_out() { return std::exchange(timed_out_, false); }
    Stopped stopped() const { return stopped_; }

    // GnuTLS's failure as the user reads it: a read or write of the connection that failed is
    // the system's error that failed it (a reset host is "соединение сброшено другой стороной
    // (код 104)"), anything else the TLS library's error, both in our words with their code.
    Error failure(int rv) const {
        if ((rv == GNUTLS_E_PULL_ERROR || rv == GNUTLS_E_PUSH_ERROR) && io_error_ != 0) {
            return Error(os_error_text(io_error_), ErrorKind::Io);
        }
        return Error(os_error_text(tls_error_code(rv)), ErrorKind::Io);
    }

    // GnuTLS's wait for data under a time limit: bytes already read ahead are ready.
    static int wait(gnutls_transport_ptr_t self, unsigned int ms) {
        auto* socket = static_cast<BufferedSocket*>(self);
        if (socket->begin_ != socket->end_) {
            return 1;
        }
        if (ms != GNUTLS_INDEFINITE_TIMEOUT) {
            return socket->wait_ready(POLLIN, std::chrono::milliseconds(ms)) ? 1 : 0;
        }
        if (!socket->wait_ready(POLLIN, catalog::kReceiveTimeout)) {
            socket->ran_out();
            return 0;
        }
        return 1;
    }

  private:
    static constexpr size_t kReadAhead = 256u << 10;

    // A wait of our own ended with nothing from the host.
    void ran_out() {
        timed_out_ = true;
        if (stopped_ == Stopped::No) {
            stopped_ = Stopped::WaitLimit;
        }
    }

    // Waits until the socket is ready for `events` (or has an error to tell), at most
    // `limit` and never past the deadline or once the caller has abandoned the exchange.
    bool wait_ready(short events, std::chrono::milliseconds limit) {
        const auto own_end = std::chrono::steady_clock::now() + limit;
        const bool deadline_first = deadline_.at <= own_end;
        const auto until = deadline_first ? deadline_.at : own_end;
        for (;;) {
            if (deadline_.is_abandoned()) {
                stopped_ = Stopped::Abandoned;
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto left = until > now
                                  ? std::chrono::ceil<std::chrono::milliseconds>(until - now)
                                  : std::chrono::milliseconds(0);
            const auto slice = deadline_.abandoned ? std::min(left, kAbandonCheck) : left;
            pollfd waiting{fd_, events, 0};
            const int ready =
                ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(slice.count(), 1 << 30)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                return true;
            }
            if (ready == 0 && slice == left) {
                if (deadline_first) {
                    stopped_ = Stopped::Deadline;
                }
                return false;
            }
        }
    }

    // The socket's calls never block: a blocking call would wait out the socket's own limit
    // past the deadline. Readiness that turns out to be none is waited for again.
    ssize_t read(void* data, size_t size) {
        while (begin_ == end_) {
            if (!wait_ready(POLLIN, catalog::kReceiveTimeout)) {
                ran_out();
                errno = EAGAIN;
                return -1;
            }
            const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (got < 0) {
                io_error_ = errno;
            }
            if (got <= 0) {
                return got;  // errno tells GnuTLS why
            }
            begin_ = 0;
            end_ = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(data, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    // Sends what fits now; GnuTLS sends the rest at its next call.
    ssize_t write(const void* data, size_t size) {
        for (;;) {
            if (!wait_ready(POLLOUT, catalog::kSendTimeout)) {
                ran_out();
                errno = EAGAIN;
                return -1;
            }
            const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (sent < 0) {
                io_error_ = errno;
            }
            return sent;
        }
    }

    int fd_;
    const ExchangeDeadline& deadline_;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool timed_out_ = false;
    Stopped stopped_ = Stopped::No;
    // The system's error of the last read or write that failed.
    int io_error_ = 0;
};

// What the caller is told when the exchange ran out of time or was abandoned. A host that
// stayed silent for a whole wait's limit is told in the same words, with the time it was given.
Error stopped_error(const ExchangeDeadline& deadline, Stopped why) {
    if (why == Stopped::Abandoned) {
        return Error("проверка списка версий прервана", ErrorKind::Cancelled);
    }
    auto seconds = deadline.limit;
    if (why == Stopped::WaitLimit) {
        const auto started = deadline.at - deadline.limit;
        seconds =
            std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    }
    return Error(fmt::format("Сервер релизов не отдал подписанный список версий за {} с — не "
                             "ставим. Попробуйте ещё раз",
                             seconds.count()),
                 ErrorKind::Timeout);
}

struct Session {
    gnutls_session_t handle = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ~Session() {
        if (handle != nullptr) {
            gnutls_deinit(handle);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
    }
};

}  // namespace

Result<std::shared_ptr<const ReleaseTrust>> ReleaseTrust::create(std::string_view anchors_pem,
                                                                 std::string release_host,
                                                                 std::string release_name) {
    QV_TRY(load_tls());
    std::shared_ptr<ReleaseTrust> trust(new ReleaseTrust());
    trust->host_ = std::move(release_host);
    trust->name_ = std::move(release_name);
    if (int rv = gnutls_x509_trust_list_init(&trust->anchors_, 0); rv < 0) {
        return failf("не собрать проверку сертификата: {}", os_error_text(tls_error_code(rv)));
    }
    const gnutls_datum_t pem{
        reinterpret_cast<unsigned char*>(const_cast<char*>(anchors_pem.data())),
        static_cast<unsigned>(anchors_pem.size())};
    const int added = anchors_pem.empty()
                          ? 0
                          : gnutls_x509_trust_list_add_trust_mem(trust->anchors_, &pem, nullptr,
                                                                 GNUTLS_X509_FMT_PEM, 0, 0);
    if (added < 0) {
        return failf("не собрать проверку сертификата: {}", os_error_text(tls_error_code(added)));
    }
    if (added == 0) {
        return fail("не собрать проверку сертификата: нет доверенных сертификатов");
    }
    return std::shared_ptr<const ReleaseTrust>(std::move(trust));
}

ReleaseTrust::~ReleaseTrust() {
    if (anchors_ != nullptr) {
        gnutls_x509_trust_list_deinit(anchors_, 1);
    }
}

Status ReleaseTrust::verify(std::span<const std::vector<uint8_t>> chain, std::time_t now) const {
    if (chain.empty()) {
        return fail("сервер релизов не показал сертификат");
    }
    std::vector<Certificate> owned;
    std::vector<gnutls_x509_crt_t> handles;
    for (const auto& der : chain) {
        owned.push_back(QV_TRY(import_der(der)));
        handles.push_back(owned.back().handle);
    }

    // The chain: to an anchor, within its validity at `now`, for server use.
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    const int rv = gnutls_x509_trust_list_verify_crt2(
        anchors_, handles.data(), static_cast<unsigned>(handles.size()), &purpose, 1,
        GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS, &status,
        nullptr);
    if (rv < 0) {
        return failf("сертификат сервера релизов не проверен: {}",
                     os_error_text(tls_error_code(rv)));
    }
    if (status != 0) {
        return failf("сертификат сервера релизов не принят: {}", certificate_status_text(status));
    }
    // Validity is checked here against the caller's clock, for every certificate of the
    // chain that was presented.
    for (const auto& certificate : owned) {
        const std::time_t from = gnutls_x509_crt_get_activation_time(certificate.handle);
        const std::time_t until = gnutls_x509_crt_get_expiration_time(certificate.handle);
        if (from == static_cast<std::time_t>(-1) || until == static_cast<std::time_t>(-1) ||
            now < from || now > until) {
            return fail("сертификат сервера релизов не принят: срок действия");
        }
    }

    // The name: the address connected to, else the release host's DNS name.
    const gnutls_x509_crt_t end_entity = owned.front().handle;
    if (auto address = ip_bytes(host_)) {
        if (gnutls_x509_crt_check_ip(end_entity, address->data(),
                                     static_cast<unsigned>(address->size()), 0) != 0) {
            return {};
        }
        if (!name_.empty() && gnutls_x509_crt_check_hostname2(end_entity, name_.c_str(), 0) != 0) {
            return {};
        }
        return failf("сертификат сервера релизов выдан не для {} и не для {}", host_, name_);
    }
    if (gnutls_x509_crt_check_hostname2(end_entity, host_.c_str(), 0) != 0) {
        return {};
    }
    return failf("сертификат сервера релизов выдан не для {}", host_);
}

ExchangeDeadline ExchangeDeadline::after(std::chrono::seconds limit, AbandonFlag abandoned) {
    return {std::chrono::steady_clock::now() + limit, limit, std::move(abandoned)};
}

bool is_release_path(std::string_view path) {
    return path.starts_with("releases/") && path.find("..") == std::string_view::npos &&
           path.find('\\') == std::string_view::npos;
}

Result<std::vector<uint8_t>> https_get(const catalog::UpdateSite& site, std::string_view path,
                                       uint64_t limit, catalog::Sha256* body_hasher,
                                       std::optional<ExchangeDeadline> deadline) {
    QV_TRY(load_tls());
    if (!is_release_path(path)) {
        return fail("чужой путь на сервере релизов");
    }
    // An address only: a name would be looked up with no limit of ours before the deadline
    // could count.
    if (!ip_bytes(site.release_host)) {
        return fail("адрес каталога");
    }
    const ExchangeDeadline ends =
        deadline ? std::move(*deadline) : ExchangeDeadline::after(site.release_exchange_limit);
    if (ends.is_abandoned()) {
        return fail(stopped_error(ends, Stopped::Abandoned));
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ends.at - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return fail(stopped_error(ends, Stopped::Deadline));
    }
    auto connected = catalog::connect_catalogue(site.release_host, site.release_port,
                                                std::min(catalog::kConnectTimeout, left));
    if (!connected) {
        if (std::chrono::steady_clock::now() >= ends.at) {
            return fail(stopped_error(ends, Stopped::Deadline));
        }
        return fail(std::move(connected).error());
    }
    const UniqueFd socket = std::move(*connected);
    const auto trust = QV_TRY(
        ReleaseTrust::create(site.release_anchors_pem, site.release_host, site.release_name));

    Session session;
    VerifyContext context{trust.get(), std::nullopt};
    const auto tls_failure = [](int rv) {
        return Error(os_error_text(tls_error_code(rv))).context("не начать TLS");
    };
    if (int rv = gnutls_certificate_allocate_credentials(&session.credentials); rv < 0) {
        return fail(tls_failure(rv));
    }
    gnutls_certificate_set_verify_function(session.credentials, verify_callback);
    if (int rv = gnutls_init(&session.handle, GNUTLS_CLIENT); rv < 0) {
        return fail(tls_failure(rv));
    }
    if (int rv = gnutls_priority_set_direct(session.handle,
                                            "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
        rv < 0) {
        return fail(Error(os_error_text(tls_error_code(rv))).context("версии TLS"));
    }
    if (int rv =
            gnutls_credentials_set(session.handle, GNUTLS_CRD_CERTIFICATE, session.credentials);
        rv < 0) {
        return fail(tls_failure(rv));
    }
    gnutls_session_set_ptr(session.handle, &context);
    BufferedSocket transport(socket.get(), ends);
    gnutls_transport_set_ptr(session.handle, &transport);
    gnutls_transport_set_pull_function(session.handle, BufferedSocket::pull);
    gnutls_transport_set_push_function(session.handle, BufferedSocket::push);
    gnutls_transport_set_pull_timeout_function(session.handle, BufferedSocket::wait);

    int rv = 0;
    do {
        rv = gnutls_handshake(session.handle);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0 &&
             !(rv == GNUTLS_E_AGAIN && transport.take_timed_out()));
    if (rv < 0) {
        if (context.refusal) {
            return fail(std::move(*context.refusal));
        }
        if (transport.stopped() != Stopped::No) {
            return fail(stopped_error(ends, transport.stopped()));
        }
        return fail(rv == GNUTLS_E_AGAIN ? Error(std::string(kTimedOutText), ErrorKind::Timeout)
                                         : transport.failure(rv));
    }

    const std::string request =
        catalog::http_get_request(catalog::host_value(site.release_host, site.release_port), path);
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            gnutls_record_send(session.handle, request.data() + sent, request.size() - sent);
        if (n == GNUTLS_E_INTERRUPTED) {
            continue;
        }
        if (n < 0) {
            if (transport.stopped() != Stopped::No) {
                return fail(stopped_error(ends, transport.stopped()));
            }
            return fail(transport.failure(static_cast<int>(n)));
        }
        sent += static_cast<size_t>(n);
    }

    const catalog::StreamRead read = [&](std::span<uint8_t> buffer) -> Result<size_t> {
        for (;;) {
            const ssize_t n = gnutls_record_recv(session.handle, buffer.data(), buffer.size());
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            if (n == GNUTLS_E_PREMATURE_TERMINATION) {
                return size_t{0};
            }
            if (n == GNUTLS_E_AGAIN && transport.take_timed_out()) {
                return fail(std::string(kTimedOutText), ErrorKind::Timeout);
            }
            // "Try again" without a time-out follows a record that carried no data (a TLS 1.3
            // session ticket, a key update); an interrupted call and the other non-fatal
            // answers (a warning alert, a TLS 1.2 renegotiation request we decline) are read
            // past too: every one of them took a record off the connection.
            if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) {
                continue;
            }
            return fail(transport.failure(static_cast<int>(n)));
        }
    };
    auto response = catalog::read_http_response(read, limit, std::nullopt, nullptr, body_hasher);
    if (!response && transport.stopped() != Stopped::No) {
        return fail(stopped_error(ends, transport.stopped()));
    }
    gnutls_bye(session.handle, GNUTLS_SHUT_WR);
    if (!response) {
        return fail(std::move(response).error());
    }
    if (!response->found) {
        return fail("подписанного списка на сервере нет");
    }
    return std::move(response->body);
}

}  // namespace quorvane::net::release
