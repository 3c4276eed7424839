// A small blocking HTTP/1.1 client: one GET per connection, one response, an
// uncompressed body of announced length. It serves the release catalogue over
// plain TCP and, with the same request text and response reader, the release
// host over TLS. No keep-alive, redirects, chunked bodies or proxies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "net/catalog/sha256.h"

namespace quorvane::net::catalog {

inline constexpr size_t kReceiveBufferSize = 16384;  // the header's reads
inline constexpr size_t kBodyReadSize = 262144;      // the body's largest read
inline constexpr size_t kBodyRingSize = 4u << 20;    // a sink's body between read and hash
inline constexpr size_t kHeaderLimit = 65536;
inline constexpr std::chrono::milliseconds kConnectTimeout{8000};
inline constexpr std::chrono::milliseconds kReceiveTimeout{20000};
inline constexpr std::chrono::milliseconds kSendTimeout{8000};

struct CatalogueAddress {
    std::string host;
    uint16_t port = 0;
    std::string path;  // after the slash that follows the authority; may be empty
};

// (received so far, total); called on the transferring thread.
using ProgressCallback = std::function<void(uint64_t, uint64_t)>;

// Reads up to `buffer.size()` bytes; 0 means the peer has closed.
using StreamRead = std::function<Result<size_t>(std::span<uint8_t> buffer)>;

// Where a streamed body goes instead of memory: each piece is written, counted and
// reported, in that order, on the reading thread, and hashed beside it on a thread of the
// reader's own; the hash is whole when the reader returns.
struct BodySink {
    std::function<Status(std::span<const uint8_t>)> write;
    Sha256& hasher;
    uint64_t& received;
    const ProgressCallback& progress;
    uint64_t total = 0;
};

// The reader's outcome: found with the body (empty when a sink took it) or not
// found (HTTP 404).
struct HttpResponse {
    bool found = false;
    std::vector<uint8_t> body;
};

// Splits an absolute catalogue URL; only "http://{expected_host}:{expected_port}/..."
// is accepted.
Result<CatalogueAddress> parse_catalogue_url(std::string_view url, std::string_view expected_host,
                                             uint16_t expected_port);

// Parses "+"? digits as an unsigned number of at most `max`; the error names
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

// A TCP connection with the 8 s connect limit and the receive and send time-outs set.
Result<UniqueFd> connect_catalogue(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds connect_limit = kConnectTimeout);

// The request text: GET, Host, "Connection: close", "Accept-Encoding: identity",
// "User-Agent: Quorvane" and the empty line.
std::string http_get_request(std::string_view host_value, std::string_view path);
// The Host value: the bare host on ports 80 and 443, otherwise "host:port".
std::string host_value(std::string_view host, uint16_t port);
Status send_http_get(int fd, std::string_view host, uint16_t port, std::string_view path);

// Reads one response from `read`. `limit` bounds the announced length;
// `expected`, when given, must equal it. A body kept in memory is hashed into
// `body_hasher`, when given, while it arrives.
Result<HttpResponse> read_http_response(const StreamRead& read, uint64_t limit,
                                        std::optional<uint64_t> expected,
                                        const BodySink* sink = nullptr,
                                        Sha256* body_hasher = nullptr);

// A reader over a socket (recv, retrying after EINTR; a time-out is an error).
StreamRead socket_reader(int fd);

}  // namespace quorvane::net::catalog
