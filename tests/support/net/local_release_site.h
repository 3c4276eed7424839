// A whole local release site: the catalogue offering one build (plain HTTP),
// the build itself, and the release host (TLS, certificate from a test CA)
// serving the version list signed with a test key. Each part can be made to
// answer badly. The release host is our own GnuTLS server, or OpenSSL with its
// defaults as web servers run it (TLS 1.3 with session tickets, or TLS 1.2).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/catalog/update_site.h"
#include "net/device_key.h"
#include "support/net/openssl_tls_front.h"
#include "support/net/test_ca.h"
#include "support/net/test_web_server.h"

namespace quorvane::net::test {

enum class ReleaseHostKind {
    kGnuTls,        // our own test server, no session tickets
    kOpenSslTls13,  // OpenSSL's defaults: TLS 1.3, session tickets after the handshake
    kOpenSslTls12,  // OpenSSL at most TLS 1.2
};

class LocalReleaseSite {
  public:
    // Offers `build` as version `version` under the file name `file`.
    LocalReleaseSite(std::string version, std::string file, std::string build,
                     ReleaseHostKind host = ReleaseHostKind::kGnuTls);
    ~LocalReleaseSite();
    LocalReleaseSite(const LocalReleaseSite&) = delete;
    LocalReleaseSite& operator=(const LocalReleaseSite&) = delete;

    const catalog::UpdateSite& site() const { return site_; }
    const std::string& build() const { return build_; }
    const DeviceKey& key() const { return key_; }

    // Raw replacements of what is served (empty: the good answer).
    void set_catalogue_answer(std::string raw);
    void set_build_answer(std::string raw);
    void set_list(std::string list);        // signed with the test key
    void set_list_answer(std::string raw);  // the release host's whole answer for the list
    void set_signature(std::string signature_file);
    void set_title(std::string title);  // of the good catalogue answer
    // The build's answer stops after its first `bytes` until `release_build`.
    void hold_build_after(size_t bytes);
    void release_build();
    // The release host answers the list one byte every `pause`, its header as its body, as
    // a host at the end of a congested path would.
    void trickle_list(std::chrono::milliseconds pause);
    size_t list_requests() const;
    // The catalogue is answered only after `release_catalogue` (a check held from its start).
    void hold_catalogue();
    void release_catalogue();

    // The good catalogue body, the list's good text.
    std::string catalogue_body() const;
    std::string list() const;

    // Writes the file that QUORVANE_UPDATE_SITE names, with the anchors and
    // the key beside it in `folder`; returns its path. `release_limit`, when given, replaces
    // the program's limit on a whole exchange with the release host.
    std::filesystem::path write_site_file(
        const std::filesystem::path& folder,
        std::optional<std::chrono::seconds> release_limit = std::nullopt) const;

    size_t build_requests() const;

  private:
    // Sends `raw` a byte at a time, `list_pause_` apart, until it is all out, the client has
    // gone or the site closes.
    void trickle(const std::string& raw, WebReply& reply, std::unique_lock<std::mutex>& lock);

    std::string version_;
    std::string file_;
    std::string build_;
    std::string build_hash_;
    DeviceKey key_;
    TestCa ca_;
    mutable std::mutex mutex_;
    std::string catalogue_raw_;
    std::string build_raw_;
    std::string list_;
    std::string list_raw_;
    std::string signature_;
    std::string title_ = "Новая сборка";
    size_t build_requests_ = 0;
    std::optional<size_t> build_hold_;
    std::condition_variable build_released_;
    bool catalogue_held_ = false;
    std::optional<std::chrono::milliseconds> list_pause_;
    size_t list_requests_ = 0;
    bool closing_ = false;
    std::unique_ptr<TestWebServer> catalogue_;
    std::unique_ptr<TestWebServer> release_;
    std::unique_ptr<OpenSslTlsFront> release_front_;
    catalog::UpdateSite site_;
};

}  // namespace quorvane::net::test
