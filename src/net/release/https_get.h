// The release host's TLS client: one GET over TLS 1.3/1.2 to the built-in
// address, with the certificate checked explicitly against the release
// anchors and by name (the address connected to, or else the host's DNS name).
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/catalog/sha256.h"
#include "net/catalog/update_site.h"

namespace quorvane::net::release {

// The anchors and the names a release host certificate must match.
class ReleaseTrust {
  public:
    // Fails with "не собрать проверку сертификата: {}" when the PEM text holds
    // no usable certificate.
    static Result<std::shared_ptr<const ReleaseTrust>> create(std::string_view anchors_pem,
                                                              std::string release_host,
                                                              std::string release_name);
    ~ReleaseTrust();
    ReleaseTrust(const ReleaseTrust&) = delete;
    ReleaseTrust& operator=(const ReleaseTrust&) = delete;

    // The chain (end entity first, DER) must lead to an anchor, be valid at
    // `now`, allow server authentication, and the end entity must name the
    // release host's address or, failing that, its DNS name.
    Status verify(std::span<const std::vector<uint8_t>> chain, std::time_t now) const;

    const std::string& host() const { return host_; }

  private:
    ReleaseTrust() = default;
    gnutls_x509_trust_list_t anchors_ = nullptr;
    std::string host_;
    std::string name_;
};

// Set by a caller that no longer waits for the exchange (its window closed): the exchange
// ends at once instead of running out its time.
using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;

// When an exchange with the release host must have ended, shared by all its requests.
struct ExchangeDeadline {
    std::chrono::steady_clock::time_point at;
    // The limit it was made with, for the message.
    std::chrono::seconds limit{0};
    AbandonFlag abandoned = nullptr;

    static ExchangeDeadline after(std::chrono::seconds limit, AbandonFlag abandoned = nullptr);
    bool is_abandoned() const { return abandoned != nullptr && abandoned->load(); }
};

// Whether a path may be asked of the release host: it begins with "releases/"
// and holds neither ".." nor a backslash.
bool is_release_path(std::string_view path);

// GET "/" + path from the release host; the body of at most `limit` bytes,
// hashed into `body_hasher`, when given, while it arrives. The whole request ends by
// `deadline` (by default the site's exchange limit from now), however slowly the host
// answers: past it the error says how long the host took.
Result<std::vector<uint8_t>> https_get(const catalog::UpdateSite& site, std::string_view path,
                                       uint64_t limit, catalog::Sha256* body_hasher = nullptr,
                                       std::optional<ExchangeDeadline> deadline = std::nullopt);

}  // namespace quorvane::net::release
