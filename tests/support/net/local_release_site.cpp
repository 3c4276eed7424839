#include "support/net/local_release_site.h"

#include <fstream>
#include <stdexcept>

#include "common/hex.h"
#include "net/catalog/sha256.h"
#include "support/net/release_fixture.h"

namespace quorvane::net::test {

namespace {

std::string hash_of(const std::string& bytes) {
    return catalog::sha256_hex(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

LocalReleaseSite::LocalReleaseSite(std::string version, std::string file, std::string build,
                                   ReleaseHostKind host)
    : version_(std::move(version)),
      file_(std::move(file)),
      build_(std::move(build)),
      build_hash_(hash_of(build_)),
      key_(make_release_key()) {
    auto ca = make_test_ca("Quorvane Test Release CA");
    if (!ca) {
        throw std::runtime_error(ca.error().full());
    }
    ca_ = std::move(*ca);
    auto certificate = issue_certificate(ca_, kTestReleaseName);
    if (!certificate) {
        throw std::runtime_error(certificate.error().full());
    }
    catalogue_ = std::make_unique<TestWebServer>([this](const std::string& request,
                                                        WebReply& reply) {
        std::string raw;
        {
            std::unique_lock lock(mutex_);
            if (request.starts_with("GET /api/apps/quorvane ")) {
                build_released_.wait(lock, [this] { return !catalogue_held_; });
                raw = catalogue_raw_.empty() ? http_ok(catalogue_body()) : catalogue_raw_;
            } else if (request.starts_with("GET /dl/quorvane/" + version_ + "/" + file_ + " ")) {
                ++build_requests_;
                raw = build_raw_.empty() ? http_ok(build_) : build_raw_;
                if (build_hold_ && *build_hold_ < raw.size()) {
                    const size_t held = *build_hold_;
                    lock.unlock();
                    if (!reply.send(std::string_view(raw).substr(0, held))) {
                        return;
                    }
                    lock.lock();
                    build_released_.wait(lock, [this] { return !build_hold_; });
                    raw.erase(0, held);
                }
            } else {
                raw = "HTTP/1.1 404 Not Found\r\n\r\n";
            }
        }
        reply.send(raw);
    });
    WebHandler release_handler = [this](const std::string& request, WebReply& reply) {
        std::string raw;
        {
            std::unique_lock lock(mutex_);
            const std::string list_text = list_.empty() ? list() : list_;
            if (request.starts_with("GET /releases/quorvane/version.json.sig ")) {
                raw = http_ok(signature_.empty() ? signature_file(key_, list_text) : signature_);
            } else if (request.starts_with("GET /releases/quorvane/version.json ")) {
                ++list_requests_;
                raw = list_raw_.empty() ? http_ok(list_text) : list_raw_;
                if (list_pause_) {
                    trickle(raw, reply, lock);
                    return;
                }
            } else {
                raw = "HTTP/1.1 404 Not Found\r\n\r\n";
            }
        }
        reply.send(raw);
    };
    uint16_t release_port = 0;
    if (host == ReleaseHostKind::kGnuTls) {
        release_ = std::make_unique<TestWebServer>(std::move(release_handler), *certificate);
        release_port = release_->port();
    } else {
        release_ = std::make_unique<TestWebServer>(std::move(release_handler));
        release_front_ = std::make_unique<OpenSslTlsFront>(release_->port(), **certificate,
                                                           host == ReleaseHostKind::kOpenSslTls12
                                                               ? OpenSslVersions::kUpToTls12
                                                               : OpenSslVersions::kDefault);
        release_port = release_front_->port();
    }
    auto site = local_update_site(catalogue_->port(), release_port, ca_.pem, copy_public_key(key_));
    // Under the servers' lock: their threads read it, and the request that orders this write
    // before their read comes through another process, where no race detector can see it.
    std::lock_guard lock(mutex_);
    site_ = std::move(site);
}

void LocalReleaseSite::trickle(const std::string& raw, WebReply& reply,
                               std::unique_lock<std::mutex>& lock) {
    for (const char byte : raw) {
        if (build_released_.wait_for(lock, *list_pause_, [this] { return closing_; })) {
            return;
        }
        lock.unlock();
        const bool sent = reply.send(std::string_view(&byte, 1));
        lock.lock();
        if (!sent) {
            return;
        }
    }
}

void LocalReleaseSite::trickle_list(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    list_pause_ = pause;
}

size_t LocalReleaseSite::list_requests() const {
    std::lock_guard lock(mutex_);
    return list_requests_;
}

std::string LocalReleaseSite::catalogue_body() const {
    return catalogue_answer(site_, version_, file_, build_.size(), build_hash_, title_);
}

std::string LocalReleaseSite::list() const {
    return version_list(file_, version_, build_.size(), build_hash_);
}

void LocalReleaseSite::set_catalogue_answer(std::string raw) {
    std::lock_guard lock(mutex_);
    catalogue_raw_ = std::move(raw);
}
void LocalReleaseSite::set_build_answer(std::string raw) {
    std::lock_guard lock(mutex_);
    build_raw_ = std::move(raw);
}
void LocalReleaseSite::set_list(std::string list_text) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list_text);
}
void LocalReleaseSite::set_list_answer(std::string raw) {
    std::lock_guard lock(mutex_);
    list_raw_ = std::move(raw);
}
void LocalReleaseSite::set_signature(std::string signature_text) {
    std::lock_guard lock(mutex_);
    signature_ = std::move(signature_text);
}

void LocalReleaseSite::set_title(std::string title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
}

void LocalReleaseSite::hold_build_after(size_t bytes) {
    std::lock_guard lock(mutex_);
    build_hold_ = bytes;
}

void LocalReleaseSite::release_build() {
    {
        std::lock_guard lock(mutex_);
        build_hold_.reset();
    }
    build_released_.notify_all();
}

void LocalReleaseSite::hold_catalogue() {
    std::lock_guard lock(mutex_);
    catalogue_held_ = true;
}

void LocalReleaseSite::release_catalogue() {
    {
        std::lock_guard lock(mutex_);
        catalogue_held_ = false;
    }
    build_released_.notify_all();
}

LocalReleaseSite::~LocalReleaseSite() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    release_build();
    release_catalogue();
    // The servers go first: their threads use what follows them here.
    release_front_.reset();
    release_.reset();
    catalogue_.reset();
}

size_t LocalReleaseSite::build_requests() const {
    std::lock_guard lock(mutex_);
    return build_requests_;
}

std::filesystem::path LocalReleaseSite::write_site_file(
    const std::filesystem::path& folder, std::optional<std::chrono::seconds> release_limit) const {
    const auto anchors = folder / "release-anchors.pem";
    const auto key = folder / "release-key.hex";
    const auto site_file = folder / "update-site.txt";
    std::ofstream(anchors) << ca_.pem;
    std::ofstream(key) << hex_string(key_.public_key()) << "\n";
    std::ofstream(site_file) << "catalogue = 127.0.0.1:" << site_.catalogue_port << "\n"
                             << "release = 127.0.0.1:" << site_.release_port << "\n"
                             << "name = " << kTestReleaseName << "\n"
                             << "anchors = " << anchors.string() << "\n"
                             << "key = " << key.string() << "\n";
    if (release_limit) {
        std::ofstream(site_file, std::ios::app)
            << "release limit = " << release_limit->count() << "\n";
    }
    return site_file;
}

}  // namespace quorvane::net::test
