// Downloads a 200 MiB build from a local TLS release host (GnuTLS, a test CA)
// with our release-host client, hashing it while it arrives as the client can, and fetches the
// same file with curl trusting the same CA in the same run. Prints both rates
// and ours as a share of curl's. The build download over plain HTTP flushes its
// file before it counts as done, so curl's file is flushed within its time too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "net/catalog/download.h"
#include "net/catalog/sha256.h"
#include "net/release/https_get.h"
#include "support/net/release_fixture.h"
#include "support/net/test_ca.h"
#include "support/net/test_web_server.h"

// Measures download rates in two parts, each against an in-process server that sends one shared
// body. The first part goes over TLS: every round fetches the body into memory without a hasher,
// then with one, then lets curl fetch it. The second goes over plain HTTP and ends in files, where
// curl's time is its run plus a separate flush. Each rate is the best of its rounds. A failure of
// our own client ends the program with 1, while a failed curl run only leaves its figure out.
extern char** environ;

namespace {

namespace net = quorvane::net;
// 209,715,200 bytes. The rates divide by 1e6, so they are decimal megabytes: a fetch of 0.5 s
// counts as 419.4 MB/s.
constexpr size_t kSize = 200u << 20;
constexpr int kRounds = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs curl with `args`; the time it took, or a negative value.
double curl_seconds(std::vector<std::string> args) {
    // The pointers lead into the strings of `args`, which is taken by value so that they are
    // writable and stay alive until the spawn. `args` must not change once they are collected.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Returns an error number instead of setting errno. A curl that cannot be run may also surface
    // only as the child's exit status, which the last line turns into -1.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = seconds_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// How long flushing `path` to disk takes, or a negative value.
double flush_seconds(const std::filesystem::path& path) {
    const auto start = std::chrono::steady_clock::now();
    // fsync works on the file, not on the descriptor that wrote it, so a fresh one opened after
    // curl has exited still flushes curl's data. Without O_TRUNC the contents stay as they are.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed ? seconds_since(start) : -1;
}

}  // namespace

int main() {
    auto ca = net::test::make_test_ca("Bench Release CA");
    if (!ca) {
        std::fprintf(stderr, "CA: %s\n", ca.error().full().c_str());
        return 1;
    }
    auto certificate = net::test::issue_certificate(*ca, net::test::kTestReleaseName);
    if (!certificate) {
        std::fprintf(stderr, "certificate: %s\n", certificate.error().full().c_str());
        return 1;
    }
    // Both servers' handlers hold this and the header by reference, so the two are declared before
    // the servers and destroyed after them.
    const std::string body(kSize, 'b');
    const std::string header = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize);
    net::test::TestWebServer host(
        [&](const std::string&, net::test::WebReply& reply) {
            reply.send(header);
            // Pieces of 1 MiB, 200 in all; a send that fails ends the reply early.
            for (size_t at = 0; at < body.size(); at += 1u << 20) {
                if (!reply.send(std::string_view(body).substr(at, 1u << 20))) {
                    return;
                }
            }
        },
        *certificate);
    const auto ca_file = std::filesystem::temp_directory_path() / "quorvane-bench-update-ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is fully
    // written before curl reads it by path.
    std::ofstream(ca_file) << ca->pem;
    // The catalogue's port comes first and the release host's second; 1 fills the place of the
    // server this part does not use.
    const auto site = net::test::local_update_site(1, host.port(), ca->pem, {});
    // Computed once, outside the timed stretches; it checks the hashed fetch here and is the
    // digest offered for the build download later.
    const std::string body_digest = net::catalog::sha256_hex(
        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));

    double ours = 0;
    double transfer = 0;
    double theirs = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto fetched = net::release::https_get(site, "releases/build", kSize);
        if (!fetched || fetched->size() != kSize) {
            std::fprintf(stderr, "download: %s\n",
                         fetched ? "short" : fetched.error().full().c_str());
            return 1;
        }
        transfer = std::max(transfer, kSize / seconds_since(start) / 1e6);
        // As the client hashes a body: beside the transfer.
        start = std::chrono::steady_clock::now();
        net::catalog::Sha256 hasher;
        // The body of the first fetch is released only when this result replaces it, so two bodies
        // can be in memory at once. The digest check below also covers a short body, so the size
        // is not compared again.
        fetched = net::release::https_get(site, "releases/build", kSize, &hasher);
        const std::string digest = quorvane::hex_string(hasher.finish());
        ours = std::max(ours, kSize / seconds_since(start) / 1e6);
        if (!fetched || digest != body_digest) {
            std::fprintf(stderr, "hashed download: %s\n",
                         fetched ? "wrong digest" : fetched.error().full().c_str());
            return 1;
        }
        // --resolve sends the certificate's name to the loopback address, so curl can verify the
        // name without DNS. --fail turns an HTTP error into a failed exit, which keeps a short
        // error page from counting as a fast download.
        const double took =
            curl_seconds({"curl", "-sS", "--fail", "--cacert", ca_file.string(), "--resolve",
                          fmt::format("{}:{}:127.0.0.1", net::test::kTestReleaseName, host.port()),
                          "-o", "/dev/null",
                          fmt::format("https://{}:{}/releases/build", net::test::kTestReleaseName,
                                      host.port())});
        // A failed run gives -1 and is skipped. If all rounds fail, the rate stays 0 and the
        // ratios below, which would divide by it, are not printed.
        if (took > 0) {
            theirs = std::max(theirs, kSize / took / 1e6);
        }
    }
    std::filesystem::remove(ca_file);
    std::printf("release host, 200 MiB over TLS into memory with SHA-256 (best of %d): %.1f MB/s\n",
                kRounds, ours);
    std::printf("release host, the transfer alone, SHA-256 left out (best of %d): %.1f MB/s\n",
                kRounds, transfer);
    if (theirs > 0) {
        std::printf("curl, same host and CA, to /dev/null: %.1f MB/s\n", theirs);
        std::printf("ours / curl over TLS: %.2f\n", ours / theirs);
        std::printf("ours / curl over TLS, the transfer alone: %.2f\n", transfer / theirs);
    }

    // The build download itself: streamed into the part file with SHA-256 and
    // flushed, against curl writing the same file from the same catalogue.
    const std::string& digest = body_digest;
    net::test::TestWebServer catalogue([&](const std::string&, net::test::WebReply& reply) {
        reply.send(header);
        for (size_t at = 0; at < body.size(); at += 1u << 20) {
            if (!reply.send(std::string_view(body).substr(at, 1u << 20))) {
                return;
            }
        }
    });
    const auto plain = net::test::local_update_site(catalogue.port(), 1, "", {});
    // curl fetches this same URL below, so both clients ask the same server for the same bytes.
    const net::catalog::ApiFile offer{
        "linux", "0.2.45", "build.bin",
        kSize,   digest,   net::catalog::download_prefix(plain) + "0.2.45/build.bin"};
    // Both clients write into this one folder, so their files land on the same file system and the
    // flushes compare.
    const auto folder = std::filesystem::temp_directory_path() / "quorvane-bench-update";
    std::filesystem::create_directories(folder);
    double download = 0;
    double curl_file = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (auto done = net::catalog::download_build(plain, offer, folder / "build.bin", {});
            !done) {
            std::fprintf(stderr, "build download: %s\n", done.error().full().c_str());
            return 1;
        }
        download = std::max(download, kSize / seconds_since(start) / 1e6);
        const double fetched = curl_seconds(
            {"curl", "-sS", "--fail", "-o", (folder / "curl.bin").string(), offer.url});
        // Either step failing makes the sum -1, so a fetch that was not flushed never counts. A
        // fetch of 0.4 s and a flush of 0.1 s give 0.5 s.
        const double flushed = fetched > 0 ? flush_seconds(folder / "curl.bin") : -1;
        const double took = flushed >= 0 ? fetched + flushed : -1;
        if (took > 0) {
            curl_file = std::max(curl_file, kSize / took / 1e6);
        }
    }
    std::filesystem::remove_all(folder);
    std::printf("build download, 200 MiB into the part file with SHA-256 and flush: %.1f MB/s\n",
                download);
    if (curl_file > 0) {
        std::printf("curl, same file to a file, then flushed: %.1f MB/s\n", curl_file);
        std::printf("ours / curl for the build download: %.2f\n", download / curl_file);
    }
    // The exit status stays 0 without curl, since our own rates were measured and printed.
    if (theirs <= 0 || curl_file <= 0) {
        std::printf("curl: not run (not installed or failed)\n");
    }
    return 0;
}
