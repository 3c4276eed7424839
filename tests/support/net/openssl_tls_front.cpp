/*
 * Runs a small Python TLS server as a child process in front of a plain local server. The
 * constructor writes the script, the certificate and the key into the temporary folder, starts
 * python3 with their paths and waits on a pipe for the port the script prints. Each connection is
 * then served wholly inside the child; the C++ side keeps only the process id and the port. The
 * destructor ends the child before the folder member goes.
 */
#include "support/net/openssl_tls_front.h"

#include <fcntl.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/fixture_process.h"

namespace quorvane::net::test {

namespace {

// One thread per connection: the TLS handshake with the context's defaults, the request read
// up to its blank line and handed to the plain server, the answer passed back until that
// server closes, then close_notify as a web server sends it.
constexpr const char* kFrontScript = R"PY(
import socket, ssl, sys, threading

backend_port, certificate, key, versions = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
if versions == "1.2":
    context.maximum_version = ssl.TLSVersion.TLSv1_2

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)

def serve(raw):
    backend = None
    try:
        raw.settimeout(120)
        tls = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            piece = tls.recv(65536)
            if not piece:
                return
            request += piece
        backend = socket.create_connection(("127.0.0.1", backend_port))
        backend.sendall(request)
        while True:
            piece = backend.recv(1 << 20)
            if not piece:
                break
            tls.sendall(piece)
        try:
            tls.unwrap()
        except (OSError, ValueError):
            pass
    except (OSError, ValueError):
        pass
    finally:
        if backend is not None:
            backend.close()
        raw.close()

while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)PY";

// GnuTLS allocates `out`, so the text is copied into a string and the buffer given back with
// gnutls_free.
std::string pem_of_certificate(const quic::CertifiedKey& certificate) {
    gnutls_datum_t out{};
    if (gnutls_x509_crt_export2(certificate.certificate(), GNUTLS_X509_FMT_PEM, &out) < 0) {
        throw std::runtime_error("certificate to PEM");
    }
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

// Exported without encryption (no password, GNUTLS_PKCS_PLAIN), since the script's load_cert_chain
// is given no password.
std::string pem_of_key(const quic::CertifiedKey& certificate) {
    gnutls_datum_t out{};
    if (gnutls_x509_privkey_export2_pkcs8(certificate.key(), GNUTLS_X509_FMT_PEM, nullptr,
                                          GNUTLS_PKCS_PLAIN, &out) < 0) {
        throw std::runtime_error("key to PEM");
    }
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

// The first line the front prints: its port.
uint16_t read_port(int fd) {
    std::string line;
    // One deadline for the whole line: each round waits only for what is left of the 60 s, so
    // output that comes in pieces does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // The time left is tested before poll is called, because a negative timeout would make
        // poll wait without end.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("the OpenSSL front did not start");
        }
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 means that no write end is open any more: the child ended before it printed
        // a whole line.
        if (n <= 0) {
            throw std::runtime_error("the OpenSSL front ended at its start");
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    // stoul stops at the newline, so "40123\n" gives 40123.
    return static_cast<uint16_t>(std::stoul(line));
}

}  // namespace

OpenSslTlsFront::OpenSslTlsFront(uint16_t backend_port, const quic::CertifiedKey& certificate,
                                 OpenSslVersions versions) {
    const auto script = folder_.path() / "front.py";
    const auto certificate_file = folder_.path() / "certificate.pem";
    const auto key_file = folder_.path() / "key.pem";
    // Each of these streams is a temporary, closed at the end of its statement, so the files are
    // complete on disk before python3 starts and opens them.
    std::ofstream(script) << kFrontScript;
    std::ofstream(certificate_file) << pem_of_certificate(certificate);
    std::ofstream(key_file) << pem_of_key(certificate);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    quorvane::test::FixtureCommand command;
    // The order matches the script's sys.argv[1] to [4]. For the last one the script only compares
    // with "1.2"; another word leaves OpenSSL's own version range.
    command.argv = {"python3",
                    script.string(),
                    std::to_string(backend_port),
                    certificate_file.string(),
                    key_file.string(),
                    versions == OpenSslVersions::kUpToTls12 ? "1.2" : "default"};
    command.stdout_fd = pipe_fds[1];
    // This process closes its copy of the write end straight after the start, whether that worked
    // or not. With it open, read_port would not see the pipe end when the child dies and would sit
    // out its full deadline.
    pid_ = quorvane::test::start_fixture_process(command);
    ::close(pipe_fds[1]);
    // The destructor does not run for a constructor that throws, so the catch block has to close
    // the read end and end the child itself. The check of `pid_` stands inside the try for the
    // same reason.
    try {
        if (pid_ < 0) {
            throw std::runtime_error("python3 did not start");
        }
        // The port is the only thing the script prints, so the read end is not needed after this.
        port_ = read_port(pipe_fds[0]);
    } catch (...) {
        ::close(pipe_fds[0]);
        if (pid_ > 0) {
            quorvane::test::end_fixture_process(pid_, false, SIGKILL);
        }
        throw;
    }
    ::close(pipe_fds[0]);
}

// Reached only when the constructor finished, so `pid_` is a child that was started. The script
// accepts connections in an endless loop and has to be ended by a signal.
OpenSslTlsFront::~OpenSslTlsFront() {
    quorvane::test::end_fixture_process(pid_, false, SIGTERM, std::chrono::seconds(5));
}

}  // namespace quorvane::net::test
