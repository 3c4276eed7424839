// Moves 256 MiB over loopback three ways and prints the speed of each: over
// one QUIC stream between two of our endpoints with the peer transport
// settings, as a logged-in session sends (the host's receive windows opened as
// at login, each end on the program's own runtime); as a download from
// ngtcp2's example server to its example client (gtlsserver, gtlsclient:
// Debian's ngtcp2-server and ngtcp2-client, when installed); and over a plain
// TCP connection. The same transfer before login is printed on its own line.
#include <fcntl.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "common/runtime/runtime.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/quic/tls.h"

extern char** environ;

namespace {

using quorvane::net::SocketAddress;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 256u << 20;
constexpr size_t kPiece = 1u << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User and system processor time of a finished child or of this process.
double cpu_seconds(const rusage& usage) {
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

// One transfer of kTotal bytes: its wall time and the processor time both ends spent.
struct Transfer {
    double seconds = 0;
    double cpu_seconds = 0;
};

// ---- ours --------------------------------------------------------------------

// How the host treats the viewer's connection: as at login (its receive windows opened to the
// transport's, as the host does once the password exchange succeeded) or as before it (the
// small windows a peer gets until then).
enum class Login { Done, NotYet };

asio::awaitable<quorvane::Result<size_t>> receive_everything(quorvane::net::SocketEndpoint& host,
                                                             Login login) {
    auto viewer = co_await host.endpoint.accept();
    if (!viewer) {
        co_return quorvane::fail(std::move(viewer).error());
    }
    if (login == Login::Done) {
        viewer->open_receive_windows();
    }
    auto stream = co_await viewer->accept_uni();
    if (!stream) {
        co_return quorvane::fail(std::move(stream).error());
    }
    size_t received = 0;
    for (;;) {
        auto piece = co_await stream->read_chunk(kPiece);
        if (!piece) {
            co_return quorvane::fail(std::move(piece).error());
        }
        if (!*piece) {
            co_return received;
        }
        received += (*piece)->size();
    }
}

asio::awaitable<quorvane::Status> send_everything(SocketAddress address) {
    auto dialled = co_await quorvane::net::connect_peer(address);
    if (!dialled) {
        co_return quorvane::fail(std::move(dialled).error());
    }
    auto stream = co_await dialled->connection.open_uni();
    if (!stream) {
        co_return quorvane::fail(std::move(stream).error());
    }
    const std::vector<uint8_t> piece(kPiece, 0x5A);
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
        auto written = co_await stream->write_all(piece);
        if (!written) {
            co_return written;
        }
    }
    co_return co_await stream->finish();
}

// The transfer over our QUIC layer from a viewer to a host, each end on a runtime of its own
// as in its own process: `workers` threads each, 0 meaning the runtime's own count (what the
// program runs with).
quorvane::Result<Transfer> ours(Login login, unsigned workers = 0) {
    using quorvane::Runtime;
    using quorvane::RuntimeFlavor;
    Runtime host_runtime(RuntimeFlavor::MultiThread, workers);
    Runtime viewer_runtime(RuntimeFlavor::MultiThread, workers);
    auto host = QV_TRY(quorvane::net::open_host_endpoint(host_runtime.executor(), 0, false));
    const SocketAddress address(asio::ip::address_v4::loopback(), host->local_addr()->port());
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    auto received = host_runtime.spawn(receive_everything(*host, login));
    auto sent = viewer_runtime.block_on(send_everything(address));
    auto arrived = received.blocking_join();
    const double took = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_before;
    quorvane::net::close_endpoint(*host, "done");
    if (!sent) {
        return quorvane::fail(std::move(sent).error());
    }
    if (!arrived) {
        return quorvane::fail(std::move(arrived).error());
    }
    if (*arrived != kTotal) {
        return quorvane::failf("{} bytes arrived", *arrived);
    }
    return Transfer{took, cpu};
}

// ---- plain TCP ---------------------------------------------------------------

// Seconds for the transfer over one TCP connection on loopback.
quorvane::Result<double> plain_tcp() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return quorvane::fail("TCP listener");
    }
    const auto start = Clock::now();
    std::thread sender([address] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            const std::vector<uint8_t> piece(kPiece, 0x5A);
            for (size_t sent = 0; sent < kTotal;) {
                const ssize_t written = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (written <= 0) {
                    break;
                }
                sent += static_cast<size_t>(written);
            }
        }
        ::close(fd);
    });
    const int peer = ::accept(listener, nullptr, nullptr);
    std::vector<uint8_t> buffer(kPiece);
    size_t received = 0;
    for (;;) {
        const ssize_t got = ::recv(peer, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        received += static_cast<size_t>(got);
    }
    const double took = seconds_since(start);
    sender.join();
    ::close(peer);
    ::close(listener);
    if (received < kTotal) {
        return quorvane::failf("{} bytes arrived", received);
    }
    return took;
}

// ---- ngtcp2's example programs -----------------------------------------------

class TempFolder {
  public:
    TempFolder() {
        std::string name =
            (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) {
            path_ = name;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    folders += ":/usr/sbin:/sbin";
    size_t begin = 0;
    while (begin <= folders.size()) {
        const size_t end = std::min(folders.find(':', begin), folders.size());
        const auto candidate = std::filesystem::path(folders.substr(begin, end - begin)) / name;
        if (end > begin && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        begin = end + 1;
    }
    return std::nullopt;
}

// Starts `argv` with its output thrown away; the child's id, or -1.
pid_t start_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) != 0) {
        child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The child's exit code (-1 after a signal); adds its processor time to `cpu`.
int wait_for(pid_t child, double& cpu) {
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    cpu += cpu_seconds(usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A UDP port on loopback that was free a moment ago.
uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether something holds the UDP port on loopback.
bool udp_port_taken(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    ::close(fd);
    return taken;
}

quorvane::Status write_pem(const quorvane::net::quic::CertifiedKey& pair,
                           const std::filesystem::path& key_file,
                           const std::filesystem::path& certificate_file) {
    gnutls_datum_t key{};
    gnutls_datum_t certificate{};
    if (gnutls_x509_privkey_export2(pair.key(), GNUTLS_X509_FMT_PEM, &key) != 0 ||
        gnutls_x509_crt_export2(pair.certificate(), GNUTLS_X509_FMT_PEM, &certificate) != 0) {
        gnutls_free(key.data);
        return quorvane::fail("PEM export");
    }
    std::ofstream(key_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data), key.size);
    std::ofstream(certificate_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(certificate.data), certificate.size);
    gnutls_free(key.data);
    gnutls_free(certificate.data);
    return {};
}

// gtlsclient fetching the same number of bytes from gtlsserver: the time from the
// client's start (handshake included) to its exit, and both programs' processor time.
quorvane::Result<Transfer> examples() {
    const auto server = find_program("gtlsserver");
    const auto client = find_program("gtlsclient");
    if (!server || !client) {
        return quorvane::fail(
            "gtlsserver or gtlsclient not installed (scripts/bench.sh installs them)");
    }
    TempFolder folder;
    if (folder.path().empty()) {
        return quorvane::fail("no temporary folder");
    }
    auto pair = QV_TRY(quorvane::net::quic::generate_self_signed("localhost"));
    const auto key_file = folder.path() / "key.pem";
    const auto certificate_file = folder.path() / "certificate.pem";
    QV_TRY(write_pem(*pair, key_file, certificate_file));
    const auto htdocs = folder.path() / "htdocs";
    std::filesystem::create_directory(htdocs);
    {
        std::ofstream blob(htdocs / "blob", std::ios::binary);
        const std::vector<char> piece(kPiece, 0x5A);
        for (size_t written = 0; written < kTotal; written += kPiece) {
            blob.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }

    const uint16_t port = free_udp_port();
    const pid_t server_pid =
        start_quietly({*server, "-q", "-d", htdocs.string(), "127.0.0.1", std::to_string(port),
                       key_file.string(), certificate_file.string()});
    if (server_pid < 0) {
        return quorvane::fail("gtlsserver did not start");
    }
    const auto ready_by = Clock::now() + std::chrono::seconds(5);
    while (!udp_port_taken(port) && Clock::now() < ready_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The client saves what it fetched, so the bench can tell a download
    // from an error page; the copy lands in the page cache and costs little.
    const auto downloads = folder.path() / "downloads";
    std::filesystem::create_directory(downloads);
    const auto start = Clock::now();
    const pid_t client_pid = start_quietly(
        {*client, "-q", "--exit-on-all-streams-close", "--download=" + downloads.string(),
         "127.0.0.1", std::to_string(port), fmt::format("https://127.0.0.1:{}/blob", port)});
    double cpu = 0;
    const int client_exit = client_pid < 0 ? -1 : wait_for(client_pid, cpu);
    const double took = seconds_since(start);
    ::kill(server_pid, SIGTERM);
    wait_for(server_pid, cpu);
    if (client_exit != 0) {
        return quorvane::failf("gtlsclient ended with {}", client_exit);
    }
    std::error_code error;
    const auto fetched = std::filesystem::file_size(downloads / "blob", error);
    if (error || fetched != kTotal) {
        return quorvane::failf("gtlsclient fetched {} bytes", error ? 0 : fetched);
    }
    return Transfer{took, cpu};
}

double megabytes_per_second(double seconds) {
    return static_cast<double>(kTotal) / 1e6 / seconds;
}

double cpu_ms_per_megabyte(const Transfer& transfer) {
    return transfer.cpu_seconds * 1000 / (static_cast<double>(kTotal) / 1e6);
}

}  // namespace

int main() {
    // The headline: what a logged-in session gets, with the program's own runtime.
    const auto quic = ours(Login::Done);
    if (!quic) {
        std::fprintf(stderr, "our QUIC transfer failed: %s\n", quic.error().full().c_str());
        return 1;
    }
    std::printf("quic_256mib_loopback_time: %.3f s\n", quic->seconds);
    std::printf("quic_loopback_throughput: %.1f MB/s\n", megabytes_per_second(quic->seconds));
    std::printf("quic_cpu_per_megabyte: %.2f ms\n", cpu_ms_per_megabyte(*quic));

    const auto reference = examples();
    if (reference) {
        std::printf("ngtcp2_examples_256mib_loopback_time: %.3f s\n", reference->seconds);
        std::printf("ngtcp2_examples_loopback_throughput: %.1f MB/s\n",
                    megabytes_per_second(reference->seconds));
        std::printf("ngtcp2_examples_cpu_per_megabyte: %.2f ms\n", cpu_ms_per_megabyte(*reference));
        std::printf("quic_to_ngtcp2_examples_ratio: %.2f x\n", reference->seconds / quic->seconds);
        std::printf("quic_to_ngtcp2_examples_cpu_ratio: %.2f x\n",
                    quic->cpu_seconds / reference->cpu_seconds);
    } else {
        std::fprintf(stderr, "no figure of ngtcp2's examples: %s\n",
                     reference.error().full().c_str());
    }

    // A connection that has not logged in keeps the small windows that bound what a stranger
    // may make the host buffer: no session runs at this speed.
    if (const auto before_login = ours(Login::NotYet)) {
        std::printf("quic_pre_login_loopback_throughput: %.1f MB/s\n",
                    megabytes_per_second(before_login->seconds));
    } else {
        std::fprintf(stderr, "our QUIC transfer before login failed: %s\n",
                     before_login.error().full().c_str());
    }

    // The cost of cross-thread wake-ups: the same session with other numbers of workers on each
    // end (the program's runtime runs two).
    for (const unsigned workers : {1u, 4u, std::max(1u, std::thread::hardware_concurrency())}) {
        const auto run = ours(Login::Done, workers);
        if (!run) {
            std::fprintf(stderr, "our QUIC transfer with %u threads failed: %s\n", workers,
                         run.error().full().c_str());
            continue;
        }
        std::printf("quic_loopback_throughput_%u_threads: %.1f MB/s\n", workers,
                    megabytes_per_second(run->seconds));
        std::printf("quic_cpu_per_megabyte_%u_threads: %.2f ms\n", workers,
                    cpu_ms_per_megabyte(*run));
    }

    const auto tcp = plain_tcp();
    if (tcp) {
        std::printf("tcp_loopback_throughput: %.1f MB/s\n", megabytes_per_second(*tcp));
    } else {
        std::fprintf(stderr, "TCP transfer failed: %s\n", tcp.error().full().c_str());
    }
    return 0;
}
