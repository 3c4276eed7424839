// A 200 MiB file copied on the viewer's side reaches the host's clipboard through the rich
// clipboard stream, between two processes on loopback, while 30 video-sized frames a second
// flow beside it; then the same amount goes over one raw QUIC stream of the same connection.
// Prints both speeds, their ratio and how many video frames arrived during the transfer.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/timeout.h"
#include "desktop/clipboard/clipboard_channel.h"
#include "desktop/clipboard/status.h"
#include "net/connect.h"
#include "net/endpoint.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 200u << 20;
constexpr size_t kVideoFrame = 40000;
constexpr auto kVideoPeriod = 33ms;

// A clipboard that holds a list of files and nothing else; it tells when one is written.
class FileClipboard : public os::SystemClipboard {
  public:
    explicit FileClipboard(std::vector<fs::path> files) : files_(std::move(files)) {}
    uint32_t sequence_number() const override {
        std::lock_guard lock(mutex_);
        return sequence_;
    }
    os::ClipboardText read_text() override { return {os::ClipboardText::State::NoText, {}}; }
    Result<uint32_t> write_text(std::string) override { return fail("text"); }
    os::ClipboardRead read() override {
        std::lock_guard lock(mutex_);
        os::ClipboardRead read;
        read.state =
            files_.empty() ? os::ClipboardRead::State::Empty : os::ClipboardRead::State::Files;
        read.files = files_;
        return read;
    }
    Result<uint32_t> write_files(std::vector<fs::path> files) override {
        std::lock_guard lock(mutex_);
        files_ = std::move(files);
        written_ = Clock::now();
        return ++sequence_;
    }
    std::optional<Clock::time_point> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<fs::path> files_;
    uint32_t sequence_ = 1;
    std::optional<Clock::time_point> written_;
};

// The coroutines below take what they use as parameters, which live in their frames: a
// lambda's captures would go with the lambda as soon as the task is spawned.

// Counts the video frames that arrive, until the stream or the connection ends.
asio::awaitable<Status> count_video(net::Connection connection, std::atomic<size_t>* frames) {
    auto stream = co_await connection.accept_uni();
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    std::vector<uint8_t> frame(kVideoFrame);
    for (;;) {
        Status read = co_await stream->read_exact(frame);
        QV_CO_TRY(std::move(read));
        ++*frames;
    }
}

// Sends one video-sized frame every period until told to stop.
asio::awaitable<Status> send_video(net::Connection connection, const std::atomic<bool>* stop) {
    auto stream = co_await connection.open_uni();
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    const std::vector<uint8_t> frame(kVideoFrame, 0x11);
    while (!*stop) {
        Status wrote = co_await stream->write_all(frame);
        QV_CO_TRY(std::move(wrote));
        Status slept = co_await sleep_for(kVideoPeriod);
        QV_CO_TRY(std::move(slept));
    }
    co_return Status{};
}

// Seconds from the first to the last byte of a raw stream of the file's size.
asio::awaitable<Result<double>> receive_raw(net::Connection connection) {
    auto stream = co_await connection.accept_uni();
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    std::optional<Clock::time_point> first;
    size_t got = 0;
    for (;;) {
        auto piece = co_await stream->read_chunk(1 << 20);
        if (!piece) {
            co_return std::unexpected(piece.error());
        }
        if (!*piece) {
            break;
        }
        if (!first) {
            first = Clock::now();
        }
        got += (*piece)->size();
    }
    if (got != kFileSize || !first) {
        co_return failf("{} bytes", got);
    }
    co_return std::chrono::duration<double>(Clock::now() - *first).count();
}

asio::awaitable<Status> send_raw(net::Connection connection) {
    auto stream = co_await connection.open_uni();
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    const std::vector<uint8_t> piece(1 << 20, 0x5A);
    for (size_t sent = 0; sent < kFileSize; sent += piece.size()) {
        Status wrote = co_await stream->write_all(piece);
        QV_CO_TRY(std::move(wrote));
    }
    co_return co_await stream->finish();
}

void report(int fd, const std::string& line) {
    (void)::write(fd, line.data(), line.size());
}

// Waits until this process's clipboard status line starts with `start`.
bool wait_status(std::string_view start, std::chrono::seconds limit = 600s) {
    const auto until = Clock::now() + limit;
    while (!clipboard::clipboard_status_text().starts_with(start)) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The host: serves the clipboard channel and counts the video frames that arrive while the
// file does, then times a raw stream of the same size. Reports "seconds frames raw_seconds".
int host_process(int port_fd, int out_fd, const fs::path& cache) {
    Runtime runtime{RuntimeFlavor::MultiThread, 4};
    auto endpoint = net::open_host_endpoint(runtime.executor(), 0, false);
    if (!endpoint) {
        return 1;
    }
    report(port_fd, fmt::format("{}\n", (*endpoint)->local_addr()->port()));
    auto& clipboard = *new FileClipboard({});  // the worker outlives everything here
    auto connection = runtime.block_on((*endpoint)->endpoint.accept());
    if (!connection) {
        std::fprintf(stderr, "accept: %s\n", connection.error().full().c_str());
        return 1;
    }
    connection->open_receive_windows();
    clipboard::ChannelOptions options;
    options.cache = cache;
    auto channel = clipboard::spawn_clipboard_transport(
        runtime.executor(), *connection, clipboard::ClipboardSide::Host,
        clipboard::clipboard_service_for(clipboard), options);
    std::atomic<size_t> frames{0};
    auto video = runtime.spawn(count_video(*connection, &frames));

    if (!wait_status("Буфер: получение")) {
        std::fprintf(stderr, "host: %s\n", clipboard::clipboard_status_text().c_str());
        return 1;
    }
    const auto started = Clock::now();
    const size_t frames_before = frames.load();
    // A transfer that fails leaves nothing written: the status then says why.
    const auto give_up = Clock::now() + 600s;
    while (!clipboard.written()) {
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "host: nothing written: %s\n",
                         clipboard::clipboard_status_text().c_str());
            return 1;
        }
        std::this_thread::sleep_for(1ms);
    }
    const double took = std::chrono::duration<double>(*clipboard.written() - started).count();
    const size_t frames_during = frames.load() - frames_before;

    auto raw = runtime.block_on(receive_raw(*connection));
    report(out_fd, fmt::format("{} {} {}\n", took, frames_during, raw ? *raw : -1.0));
    return 0;
}

// The viewer: its clipboard holds the file from the start, so the channel sends it after the
// handshake; video frames go out meanwhile; then the raw stream.
int viewer_process(uint16_t port, const fs::path& file, const fs::path& cache) {
    Runtime runtime{RuntimeFlavor::MultiThread, 4};
    auto& clipboard = *new FileClipboard({file});
    auto dialled = runtime.block_on(
        net::connect_peer(net::SocketAddress(asio::ip::address_v4::loopback(), port)));
    if (!dialled) {
        std::fprintf(stderr, "connect: %s\n", dialled.error().full().c_str());
        return 1;
    }
    std::atomic<bool> stop_video{false};
    auto video = runtime.spawn(send_video(dialled->connection, &stop_video));
    clipboard::ChannelOptions options;
    options.cache = cache;
    auto channel = clipboard::spawn_clipboard_transport(
        runtime.executor(), dialled->connection, clipboard::ClipboardSide::Viewer,
        clipboard::clipboard_service_for(clipboard), options);
    if (!wait_status("Файлы переданы")) {
        std::fprintf(stderr, "clipboard: %s\n", clipboard::clipboard_status_text().c_str());
        return 1;
    }
    stop_video = true;
    auto raw = runtime.block_on(send_raw(dialled->connection));
    return raw ? 0 : 1;
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / fmt::format("quorvane-bench-{}", ::getpid());
    fs::create_directories(root / "host-cache");
    fs::create_directories(root / "viewer-cache");
    const fs::path file = root / "большой.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 7 + i / 251);
        }
        for (size_t done = 0; done < kFileSize; done += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    int port_pipe[2];
    int report_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(report_pipe) != 0) {
        return 1;
    }
    const pid_t host = ::fork();
    if (host == 0) {
        ::close(port_pipe[0]);
        ::close(report_pipe[0]);
        ::_exit(host_process(port_pipe[1], report_pipe[1], root / "host-cache"));
    }
    ::close(port_pipe[1]);
    ::close(report_pipe[1]);
    char text[32] = {};
    const ssize_t got = ::read(port_pipe[0], text, sizeof(text) - 1);
    if (got <= 0) {
        return 1;
    }
    const auto port = static_cast<uint16_t>(std::stoi(std::string(text, static_cast<size_t>(got))));
    const pid_t viewer = ::fork();
    if (viewer == 0) {
        ::_exit(viewer_process(port, file, root / "viewer-cache"));
    }
    std::string line;
    char c = 0;
    while (::read(report_pipe[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    int status = 0;
    ::waitpid(host, &status, 0);
    ::waitpid(viewer, &status, 0);
    fs::remove_all(root);
    double took = 0;
    size_t frames = 0;
    double raw = 0;
    if (std::sscanf(line.c_str(), "%lf %zu %lf", &took, &frames, &raw) != 3 || took <= 0 ||
        raw <= 0) {
        std::fprintf(stderr, "no figures: %s\n", line.c_str());
        return 1;
    }
    const double mib = static_cast<double>(kFileSize) / (1 << 20);
    const double clipboard_rate = mib / took;
    const double raw_rate = mib / raw;
    fmt::print("clipboard_file_200mib: {:.1f} MB/s\n", clipboard_rate * 1.048576);
    fmt::print("raw_quic_stream_200mib: {:.1f} MB/s\n", raw_rate * 1.048576);
    fmt::print("clipboard_to_raw_ratio: {:.2f}\n", clipboard_rate / raw_rate);
    fmt::print("video_frames_during_transfer: {} frames in {:.2f} s\n", frames, took);
    return 0;
}
