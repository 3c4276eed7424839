/*
 * Fetches a single file over one connection. connect_catalogue opens a TCP socket with its time
 * limits, send_http_get writes the request, and read_http_response then pulls header and body
 * through a StreamRead, so it works the same over socket_reader or another transport. The
 * announced Content-Length decides how much body is read, and it is checked before any memory for
 * the body is taken. Body bytes land in the answer's vector or in a ring that feeds a sink, while
 * BackgroundHasher hashes the same memory on its own thread, so the reader may reuse ring space
 * only after waiting for the hash.
 */
#include "net/catalog/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/peer_text.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "common/write_all.h"
#include "os/linux/transfer_hints.h"

namespace quorvane::net::catalog {

namespace {

// Takes the number instead of reading errno, so a code fetched through SO_ERROR can use it too.
// The kind is Io here; connect_within and socket_reader report their own time-outs as
// ErrorKind::Timeout.
Error system_error(int number) {
    return Error(os_error_text(number), ErrorKind::Io);
}

// The index of the first byte that is not valid UTF-8, or nothing.
std::optional<size_t> first_invalid_utf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 0;
        if (!decode_utf8_char(text.substr(at), length)) {
            return at;
        }
        // The decoder reports the character's size in bytes, so `at` rests on the start of a
        // character and a failure names the first byte of the bad sequence.
        at += length;
    }
    return std::nullopt;
}

// Only `text` is folded, so `lower` must already be in lower case. Bytes outside A to Z are
// compared as they are.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// The limit applies to each blocking call on the socket, not to the whole transfer: a peer that
// keeps sending a little restarts it with every recv.
Status set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // The remainder below a second becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec
    // 500000.
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return fail(system_error(errno));
    }
    return {};
}

// Connects `fd` within `limit`; the socket is blocking again afterwards.
Status connect_within(int fd, const sockaddr* address, socklen_t length,
                      std::chrono::milliseconds limit) {
    // The original flags are kept so that the last step can put back exactly these. On a failure
    // the descriptor stays non-blocking, and connect_catalogue closes it by dropping its UniqueFd.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(system_error(errno));
    }
    if (::connect(fd, address, length) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on and
        // poll waits for its end. A connect that succeeds at once skips the whole block.
        if (errno != EINPROGRESS) {
            return fail(system_error(errno));
        }
        pollfd waiting{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The time left is worked out anew in each round, so signals that interrupt poll
            // cannot stretch the limit. The cast drops fractions, so less than one millisecond
            // left counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return fail(std::string(kTimedOutText), ErrorKind::Timeout);
            }
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return fail(system_error(errno));
            }
            if (ready == 0) {
                return fail(std::string(kTimedOutText), ErrorKind::Timeout);
            }
            break;
        }
        // A socket also turns writable when its connect has failed, so poll alone does not prove
        // success; SO_ERROR holds the outcome, with 0 for connected.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return fail(system_error(errno));
        }
        if (error != 0) {
            return fail(system_error(error));
        }
    }
    // Blocking mode has to return before the socket is used: with O_NONBLOCK the receive time-out
    // has no effect, and an idle recv would give EAGAIN at once, which socket_reader reports as a
    // time-out.
    if (::fcntl(fd, F_SETFL, flags) != 0) {
        return fail(system_error(errno));
    }
    return {};
}

// Hashes the pieces handed to it on a thread of its own, so that hashing overlaps the transfer
// instead of following each read. A piece must stay unchanged until `wait_hashed` has passed
// it; the thread is joined (after hashing all it was given) before the object goes.
class BackgroundHasher {
  public:
    explicit BackgroundHasher(Sha256& hasher) : hasher_(hasher), thread_([this] { run(); }) {}
    ~BackgroundHasher() {
        {
            // The flag is set under the mutex so that the thread cannot check its condition, miss
            // the change and then sleep through the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        thread_.join();
    }
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    // Queues only the address and size of the piece; the bytes stay in the caller's buffer.
    void add(std::span<const uint8_t> piece) {
        if (piece.empty()) {
            return;
        }
        bool was_empty = false;
        {
            std::lock_guard lock(mutex_);
            was_empty = queue_.empty();
            // A piece that continues the last one waiting joins it: one long run hashes at
            // full speed, and the thread is woken only when its queue was empty.
            if (!was_empty && queue_.back().data() + queue_.back().size() == piece.data()) {
                // Both spans must lie in the same buffer for this to hold. A piece at the start of
                // the ring does not touch one that ended at the ring's end, so a wrap starts a new
                // entry.
                queue_.back() =
                    std::span(queue_.back().data(), queue_.back().size() + piece.size());
            } else {
                queue_.push_back(piece);
            }
        }
        // A queue that already held something has a wake-up on its way or a thread that is busy
        // and will look again before it sleeps, so no second notification is needed.
        if (was_empty) {
            work_ready_.notify_one();
        }
    }
    // Waits until the first `bytes` handed in have been hashed.
    void wait_hashed(uint64_t bytes) {
        std::unique_lock lock(mutex_);
        hashed_more_.wait(lock, [&] { return hashed_ >= bytes; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the thread: it leaves only once the queue is empty,
            // which is what lets the destructor promise a complete hash.
            if (queue_.empty()) {
                return;
            }
            std::deque<std::span<const uint8_t>> work;
            // Takes the whole queue at once and hashes it unlocked, so add can go on queueing
            // while the hash runs. Only this thread touches hasher_ until it is joined, which
            // keeps the pieces in order without a lock around the hash.
            work.swap(queue_);
            lock.unlock();
            uint64_t done = 0;
            for (const auto piece : work) {
                hasher_.add(piece);
                done += piece.size();
            }
            lock.lock();
            // Progress is published once per batch, under the lock, after the last byte of the
            // batch has been read. A waiter may therefore wait a little longer than its own count
            // requires, but never too short.
            hashed_ += done;
            hashed_more_.notify_all();
        }
    }

    Sha256& hasher_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable hashed_more_;
    std::deque<std::span<const uint8_t>> queue_;
    uint64_t hashed_ = 0;
    bool stopping_ = false;
    // Declared last because members are built in order of declaration: the thread starts running
    // at once and uses the mutex, the conditions, the queue and the counters above.
    std::thread thread_;
};

}  // namespace

Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    // One leading plus is dropped; a lone "+" then counts as empty, and a minus is an invalid
    // digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    uint64_t value = 0;
    bool too_large = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit > max without computing it, so nothing overflows; `max` must be
        // at least 9 for the subtraction. With max 65535 and "65536", value is 6553 and (65535 -
        // 6) / 10 is 6552, so it is too large, while a final 5 gives 6553 and fits.
        if (value > (max - digit) / 10) {
            // The scan goes on after an overflow, so a bad character further on is reported in
            // preference to the size.
            too_large = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (too_large) {
        return fail("number too large to fit in target type");
    }
    return value;
}

// Every part is required: the scheme, a slash after the authority and an explicit port. The host
// is compared byte by byte, so a different letter case is refused.
Result<CatalogueAddress> parse_catalogue_url(std::string_view url, std::string_view expected_host,
                                             uint16_t expected_port) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        return fail("каталог открывается по http");
    }
    const std::string_view rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return fail("в адресе каталога нет пути");
    }
    const std::string_view authority = rest.substr(0, slash);
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos) {
        return fail("в адресе каталога нет порта");
    }
    const std::string_view host = authority.substr(0, colon);
    auto port = parse_unsigned(authority.substr(colon + 1), 65535);
    if (!port) {
        return fail(std::move(port).error().context("порт каталога"));
    }
    if (host != expected_host || *port != expected_port) {
        return fail("адрес каталога другой");
    }
    // The slash itself is left out of the path, since http_get_request writes its own.
    return CatalogueAddress{std::string(host), static_cast<uint16_t>(*port),
                            std::string(rest.substr(slash + 1))};
}

Result<UniqueFd> connect_catalogue(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds connect_limit) {
    // Large enough for either address family, so the code after the three branches needs only this
    // and `length`. Literals are tried first and need no name lookup.
    sockaddr_storage address{};
    socklen_t length = 0;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&address, &v4, sizeof v4);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&address, &v6, sizeof v6);
        length = sizeof v6;
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (status != 0) {
            // EAI_SYSTEM means that the real reason is in errno; the other codes have texts of
            // their own.
            return fail(status == EAI_SYSTEM ? system_error(errno)
                                             : Error(name_lookup_error_text(status)));
        }
        if (found == nullptr) {
            return fail("адрес каталога не разобрался");
        }
        // The first result is the one used, and it is copied because the list is freed right
        // after.
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        ::freeaddrinfo(found);
    }

    // From here UniqueFd owns the socket, so each failing return below closes it.
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail(system_error(errno).context(fmt::format("нет связи с {}:{}", host, port)));
    }
    if (auto connected = connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                        length, connect_limit);
        !connected) {
        return fail(
            std::move(connected).error().context(fmt::format("нет связи с {}:{}", host, port)));
    }
    // Set after the connect, which has its own limit; from here on they bound the blocking calls
    // of send_http_get and socket_reader.
    QV_TRY(set_timeout(fd.get(), SO_RCVTIMEO, kReceiveTimeout));
    QV_TRY(set_timeout(fd.get(), SO_SNDTIMEO, kSendTimeout));
    return fd;
}

std::string host_value(std::string_view host, uint16_t port) {
    if (port == 80 || port == 443) {
        return std::string(host);
    }
    return fmt::format("{}:{}", host, port);
}

// `path` comes without its leading slash. "Connection: close" matches the single use of a
// connection, and the identity encoding asks for a body whose Content-Length is the size of the
// file itself.
std::string http_get_request(std::string_view host_value, std::string_view path) {
    return fmt::format(
        "GET /{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept-Encoding: identity\r\n"
        "User-Agent: Quorvane\r\n\r\n",
        path, host_value);
}

Status send_http_get(int fd, std::string_view host, uint16_t port, std::string_view path) {
    const std::string request = http_get_request(host_value(host, port), path);
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, so the loop continues from `sent`. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error where SIGPIPE could end the process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(system_error(errno));
        }
        if (n == 0) {
            return fail("сокет не принял данные", ErrorKind::Io);
        }
        sent += static_cast<size_t>(n);
    }
    return {};
}

// The reader keeps just the descriptor number, so the caller must hold the socket open for as long
// as the reader is used.
StreamRead socket_reader(int fd) {
    return [fd](std::span<uint8_t> buffer) -> Result<size_t> {
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            // On a blocking socket these codes mean that SO_RCVTIMEO ran out.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return fail(Error(std::string(kTimedOutText), ErrorKind::Timeout));
            }
            return fail(system_error(errno));
        }
    };
}

Result<HttpResponse> read_http_response(const StreamRead& read, uint64_t limit,
                                        std::optional<uint64_t> expected, const BodySink* sink,
                                        Sha256* body_hasher) {
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    std::string head;
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        auto got = read(buffer);
        if (!got) {
            return fail(std::move(got).error().context("каталог не ответил"));
        }
        if (*got == 0) {
            return fail("каталог закрыл соединение", ErrorKind::Closed);
        }
        head.append(reinterpret_cast<const char*>(buffer.data()), *got);
        if (head.size() >= 4) {
            // Searches all the bytes gathered so far, so a terminator split between two reads is
            // still found.
            header_end = head.find("\r\n\r\n");
        }
        // Checked only while the terminator is missing. The head can pass the limit by up to one
        // read, and that last read may already carry body bytes, which are used further down.
        if (header_end == std::string::npos && head.size() > kHeaderLimit) {
            return fail("слишком большой заголовок ответа");
        }
    }
    const std::string_view block = std::string_view(head).substr(0, header_end);
    if (auto bad = first_invalid_utf8(block)) {
        return fail(Error(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", *bad))
                        .context("заголовок ответа не текст"));
    }

    // The lines are views into `head`, which must not change from here on. The loop adds at least
    // one line even for an empty block, so lines.front() exists.
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        const size_t end = block.find("\r\n", start);
        lines.push_back(block.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 2;
    }
    const std::string_view status = lines.front();
    // Twelve characters cover the version, a space and the three digits; the reason phrase is not
    // looked at. A shorter line gives a shorter view and fails the comparisons.
    const std::string_view code = status.substr(0, 12);
    // A missing file is an ordinary outcome, not an error: it returns with `found` false before
    // any length is required.
    if (code == "HTTP/1.1 404" || code == "HTTP/1.0 404") {
        return HttpResponse{};
    }
    if (code != "HTTP/1.1 200" && code != "HTTP/1.0 200") {
        // The catalogue and the release host are peers: their status line is a peer text.
        return failf("каталог ответил: {}", sanitize_peer_text(status));
    }

    std::optional<uint64_t> content_length;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        if (!equals_ascii_lower(lines[i].substr(0, colon), "content-length")) {
            continue;
        }
        auto value = parse_unsigned(trim_white_space(lines[i].substr(colon + 1)), UINT64_MAX);
        if (!value) {
            return fail(std::move(value).error().context("битый размер ответа"));
        }
        // If the header is repeated, the last value stands, and a malformed one ends the read.
        content_length = *value;
    }
    if (!content_length) {
        return fail("в ответе нет размера");
    }
    if (expected && *expected != *content_length) {
        return failf("размер на каталоге {} байт, в списке {}", *content_length, *expected);
    }
    // Must come before the body's memory is reserved, so that the peer's number cannot claim more
    // than the caller allows.
    if (*content_length > limit) {
        return fail("ответ каталога слишком большой");
    }

    const uint64_t length = *content_length;
    HttpResponse response{true, {}};
    // The body is read straight into its place: the answer's memory, or a ring whose parts go
    // to the sink's file in large writes. Hashing runs beside the reads.
    std::vector<uint8_t> ring;
    if (sink == nullptr) {
        response.body.reserve(static_cast<size_t>(length));
        // The hint goes between reserve and resize: the address is fixed by then, and resize is
        // what first writes to the pages by filling them with zeros.
        os::prefer_huge_pages(response.body.data(), response.body.capacity());
        response.body.resize(static_cast<size_t>(length));
    } else {
        ring.resize(kBodyRingSize);
    }
    // A sink's hasher takes precedence, and `body_hasher` is then left untouched.
    Sha256* const hasher = sink != nullptr ? &sink->hasher : body_hasher;
    // Declared after `response` and `ring` so that it is destroyed first: on each early return the
    // thread is joined while the memory it reads still exists.
    std::optional<BackgroundHasher> hashing;
    if (hasher != nullptr) {
        hashing.emplace(*hasher);
    }
    uint64_t taken = 0;
    // `piece` has just been placed at `taken` (in the ring or the answer).
    const auto take = [&](std::span<const uint8_t> piece) -> Status {
        if (sink != nullptr) {
            // The write comes first and on this thread, so ring space never has to wait for the
            // file, only for the hash. If it fails, the piece is neither hashed nor counted.
            QV_TRY(sink->write(piece));
        }
        if (hashing) {
            hashing->add(piece);
        }
        taken += piece.size();
        if (sink != nullptr) {
            // `received` refers to the caller's counter and adds to whatever it held, while
            // `taken` counts this response alone.
            sink->received += piece.size();
            if (sink->progress) {
                sink->progress(sink->received, sink->total);
            }
        }
        return {};
    };
    // Where the next `want` bytes go: at most to the end of the ring, once the bytes that were
    // there before are hashed.
    const auto place = [&](uint64_t want) -> std::span<uint8_t> {
        if (sink == nullptr) {
            return std::span(response.body)
                .subspan(static_cast<size_t>(taken), static_cast<size_t>(want));
        }
        const size_t at = static_cast<size_t>(taken % ring.size());
        const size_t size = static_cast<size_t>(std::min<uint64_t>(want, ring.size() - at));
        // Position p of the stream shares its place with p minus the ring size, so the old bytes
        // up to taken + size - ring size must be hashed before they are overwritten. With the
        // 4194304-byte ring full and 262144 bytes to place, it waits for the first 262144.
        if (hashing && taken + size > ring.size()) {
            hashing->wait_hashed(taken + size - ring.size());
        }
        return std::span(ring).subspan(at, size);
    };

    const size_t body_start = header_end + 4;
    std::string_view early = std::string_view(head).substr(body_start);
    // Bytes beyond the announced length are ignored.
    early = early.substr(0, static_cast<size_t>(std::min<uint64_t>(early.size(), length)));
    if (early.empty()) {
        QV_TRY(take({}));  // an empty body is reported too
    }
    while (!early.empty()) {
        const auto into = place(early.size());
        // The ring may hand back less than was asked for at its end, so the copy uses the size of
        // `into` and the loop places the rest.
        std::memcpy(into.data(), early.data(), into.size());
        early.remove_prefix(into.size());
        QV_TRY(take(into));
    }
    while (taken < length) {
        // A read may return less than the space offered; the next place call starts from the new
        // `taken`, so no gap is left.
        const auto into = place(std::min<uint64_t>(kBodyReadSize, length - taken));
        auto got = read(into);
        if (!got) {
            return fail(std::move(got).error().context("каталог оборвал файл"));
        }
        if (*got == 0) {
            return fail("каталог оборвал файл", ErrorKind::EarlyEof);
        }
        // The clamp keeps a reader that reports more than the space it was given from moving
        // `taken` past the piece.
        QV_TRY(take(into.first(std::min(*got, into.size()))));
    }
    // Joins the thread before the answer is handed over, so the caller can finish the hash at once
    // and nothing still reads the body.
    hashing.reset();  // everything hashed
    return response;
}

}  // namespace quorvane::net::catalog
