// The seqlock below needs its fence, which ThreadSanitizer cannot model;
// the reader maps the file at another address, so it sees no pair to check anyway.
#pragma GCC diagnostic ignored "-Wtsan"

#include "os/linux/secure_screen_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

namespace layout = quorvane::proto::secure_screen;
using quorvane::proto::SecureScreenHeader;
using State = SecureScreenFrame::State;

// pixel_bytes is independent of the header's sizes, so a test can build a file whose header
// promises more than the file holds. The fill covers the header area as well, until the header is
// written over it.
std::vector<uint8_t> file_bytes(const SecureScreenHeader& header, size_t pixel_bytes,
                                uint8_t fill) {
    std::vector<uint8_t> bytes(layout::kHeaderSize + pixel_bytes, fill);
    quorvane::proto::write_secure_screen_header(
        header, std::span<uint8_t, layout::kHeaderSize>(bytes.data(), layout::kHeaderSize));
    return bytes;
}

// Writes the secure frame file the way the broker leaves it: root, 0640.
void write_file(const std::filesystem::path& folder, const std::vector<uint8_t>& bytes,
                mode_t mode = 0640, uid_t owner = 0) {
    const auto path = folder / kSecureScreenFileName;
    // Whatever an earlier case left at the path goes first; opening a leftover link would write
    // through it to its target.
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The explicit chmod makes the mode exact whatever the umask. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct SecureScreenFileTest : ::testing::Test {
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a root-owned file needs root";
        }
    }
    test::TempDir dir;
};

TEST_F(SecureScreenFileTest, ReadsAConsistentFrameWithPaddedRows) {
    // 3 × 2 pixels, rows padded to 16 bytes.
    auto bytes = file_bytes({.seq = 4, .width = 3, .height = 2, .stride = 16, .present = 1}, 32, 0);
    // Each byte gets its own value, padding included. A row has 3 × 4 = 12 bytes of pixels, so
    // bytes 12–15 and 28–31 are padding, and the comparison below expects them copied too: 2 rows
    // × 16 = 32 bytes.
    for (size_t i = 0; i < 32; ++i) {
        bytes[layout::kHeaderSize + i] = static_cast<uint8_t>(i);
    }
    write_file(dir.path(), bytes);

    auto frame = read_secure_frame(dir.path());
    ASSERT_EQ(frame.state, State::Frame);
    EXPECT_EQ(frame.seq, 4u);
    EXPECT_EQ(frame.width, 3u);
    EXPECT_EQ(frame.height, 2u);
    EXPECT_EQ(frame.stride, 16u);
    EXPECT_EQ(frame.pixels, std::vector<uint8_t>(bytes.begin() + layout::kHeaderSize, bytes.end()));

    // A file bigger than the section is mapped up to the section size only.
    auto section = SecureScreenSection::open(dir.path());
    ASSERT_TRUE(section) << section.error().full();
    EXPECT_EQ(section->size(), bytes.size());
}

TEST_F(SecureScreenFileTest, FilesThatCannotBeTrustedAreNoSection) {
    const auto good =
        file_bytes({.seq = 2, .width = 1, .height = 1, .stride = 4, .present = 1}, 4, 7);
    struct Case {
        const char* what;
        // Run only when the case's turn comes, as all cases share one path.
        std::function<void()> make;
        std::string error;  // the end of the refusal text
    };
    const auto path = dir.path() / kSecureScreenFileName;
    // A mode passes when it has no bit outside 0640: 0644 adds reading by others, 0660 writing by
    // the group, 0740 running by the owner. The remaining cases keep root and a narrow mode where
    // they can, so the size or the kind of the entry is what gets refused.
    const Case cases[] = {
        {"missing", [&] { std::filesystem::remove(path); }, "нет такого файла или папки (код 2)"},
        {"another owner", [&] { write_file(dir.path(), good, 0640, 1000); },
         "владелец 1000 вместо root"},
        {"readable by others", [&] { write_file(dir.path(), good, 0644); }, "права 0644 шире 0640"},
        {"writable by the group", [&] { write_file(dir.path(), good, 0660); },
         "права 0660 шире 0640"},
        {"executable", [&] { write_file(dir.path(), good, 0740); }, "права 0740 шире 0640"},
        {"shorter than the header",
         [&] { write_file(dir.path(), std::vector<uint8_t>(good.begin(), good.begin() + 23)); },
         "23 байт, меньше заголовка"},
        {"a link to a good file",
         [&] {
             // The file behind the link would pass every check by itself, so the link is the sole
             // reason for the refusal. Code 40 is ELOOP, which open gives for a link under
             // O_NOFOLLOW.
             write_file(dir.path(), good);
             std::filesystem::rename(path, dir.path() / "real");
             std::filesystem::create_symlink(dir.path() / "real", path);
         },
         "слишком много уровней символических ссылок (код 40)"},
        {"a folder",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         "не обычный файл"},
        {"a FIFO",
         [&] {
             std::filesystem::remove(path);
             // This ASSERT returns from the lambda only; the loop still goes on to open the
             // section.
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "не обычный файл"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a link without its target, and an empty folder or a FIFO as readily as a file.
        std::filesystem::remove(path);
        c.make();
        auto section = SecureScreenSection::open(dir.path());
        ASSERT_FALSE(section);
        EXPECT_TRUE(section.error().full().ends_with(c.error)) << section.error().full();
        // The same refusal seen through the one-call reader, which gives a state in place of the
        // error text.
        EXPECT_EQ(read_secure_frame(dir.path()).state, State::NoSection);
    }

    // Stricter than 0640 is fine.
    write_file(dir.path(), good, 0600);
    EXPECT_EQ(read_secure_frame(dir.path()).state, State::Frame);
}

TEST_F(SecureScreenFileTest, HeadersOutOfRangeAreNotPresent) {
    struct Case {
        SecureScreenHeader header;
        // The bytes really present after the header, whatever the header claims.
        size_t pixel_bytes;
        State expected;
    };
    // The first case is good and the others each break it in some way. 3841 and 2161 are one past
    // 3840 × 2160, with stride and file size made to fit (3841 × 4 = 15364, 2161 × 4 = 8644), so
    // only the dimension can be at fault. A stride of 7 is one byte short of a row of 2 × 4 = 8,
    // and 3 rows of 8 need 24 bytes where the file has 16.
    const Case cases[] = {
        {{.seq = 2, .width = 2, .height = 2, .stride = 8, .present = 1}, 16, State::Frame},
        {{.seq = 2, .width = 2, .height = 2, .stride = 8, .present = 0}, 16, State::NotPresent},
        {{.seq = 2, .width = 0, .height = 2, .stride = 8, .present = 1}, 16, State::NotPresent},
        {{.seq = 2, .width = 2, .height = 0, .stride = 8, .present = 1}, 16, State::NotPresent},
        {{.seq = 2, .width = 3841, .height = 1, .stride = 15364, .present = 1},
         15364,
         State::NotPresent},
        {{.seq = 2, .width = 1, .height = 2161, .stride = 4, .present = 1},
         8644,
         State::NotPresent},
        {{.seq = 2, .width = 2, .height = 2, .stride = 7, .present = 1}, 16, State::NotPresent},
        // Rows beyond the end of the file.
        {{.seq = 2, .width = 2, .height = 3, .stride = 8, .present = 1}, 16, State::NotPresent},
        // height × stride wraps to 0 in 32 bits.
        {{.seq = 2, .width = 2, .height = 2, .stride = 0x80000000u, .present = 1},
         16,
         State::NotPresent},
        // A product far beyond 32 bits.
        {{.seq = 2, .width = 3840, .height = 2160, .stride = 0xFFFFFFFFu, .present = 1},
         16,
         State::NotPresent},
        // The writer is in the middle of a change.
        {{.seq = 3, .width = 2, .height = 2, .stride = 8, .present = 1}, 16, State::Busy},
    };
    for (const auto& c : cases) {
        write_file(dir.path(), file_bytes(c.header, c.pixel_bytes, 1));
        auto frame = read_secure_frame(dir.path());
        EXPECT_EQ(frame.state, c.expected)
            << c.header.width << "x" << c.header.height << " stride " << c.header.stride;
        // Pixels go with the Frame state alone; a refused or busy read must not hand out a partial
        // picture.
        if (frame.state != State::Frame) {
            EXPECT_TRUE(frame.pixels.empty());
        }
    }
}

// A writer that changes the whole picture under the reader's feet: every copy
// the reader accepts must be one picture, never parts of two.
TEST_F(SecureScreenFileTest, CopiesTakenDuringWritesAreNeverTorn) {
    constexpr uint32_t kWidth = 640;
    constexpr uint32_t kHeight = 480;
    constexpr size_t kPixels = size_t{kWidth} * kHeight * 4;
    // The starting picture follows the writer's rule as well: seq 0 goes with fill 0, so a frame
    // read before the first change passes the same scan.
    write_file(
        dir.path(),
        file_bytes(
            {.seq = 0, .width = kWidth, .height = kHeight, .stride = kWidth * 4, .present = 1},
            kPixels, 0));
    const auto path = dir.path() / kSecureScreenFileName;
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const size_t size = layout::kHeaderSize + kPixels;
    // MAP_SHARED lets the reader's own mapping of the file see these stores; a private mapping
    // would keep them to itself. The mapping outlives the descriptor, which can be closed at once.
    auto* map =
        static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    // The counter is the first 8 bytes of the file, and a mapping starts on a page boundary, so
    // the pointer is aligned for atomic access.
    auto* seq = reinterpret_cast<uint64_t*>(map);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // An odd counter means a change is under way, an even one a finished picture. With next =
        // 2 the counter goes to 1, the pixels become 1, then the counter goes to 2; the next round
        // gives 3, fill 2, 4. So an even seq stands for the fill seq / 2 % 251, and neighbouring
        // pictures always differ.
        for (uint64_t next = 2; !done.load(); next += 2) {
            __atomic_store_n(seq, next - 1, __ATOMIC_RELEASE);
            // A release store orders only what comes before it. Without this fence the new pixels
            // could become visible ahead of the odd counter, and a reader would accept a mixed
            // copy.
            std::atomic_thread_fence(std::memory_order_release);
            std::memset(map + layout::kHeaderSize, static_cast<int>(next / 2 % 251), kPixels);
            // Publishes the pixels: whoever sees the even counter through an acquiring load also
            // sees the bytes written before it.
            __atomic_store_n(seq, next, __ATOMIC_RELEASE);
            // Leaves the reader quiet stretches in which a copy can succeed.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    auto section = SecureScreenSection::open(dir.path());
    ASSERT_TRUE(section) << section.error().full();
    for (int i = 0; i < 400; ++i) {
        auto frame = section->read();
        ASSERT_NE(frame.state, State::NotPresent);
        // Meeting the writer in the middle of a change is allowed, so such a round checks nothing
        // further.
        if (frame.state != State::Frame) {
            continue;
        }
        ASSERT_EQ(frame.seq % 2, 0u);
        // The fill is worked out from the seq the reader returned, which also catches a whole
        // picture paired with the wrong counter.
        const auto expected = static_cast<uint8_t>(frame.seq / 2 % 251);
        // Scan for any byte that belongs to another picture.
        const auto* other =
            std::find_if(frame.pixels.data(), frame.pixels.data() + frame.pixels.size(),
                         [&](uint8_t b) { return b != expected; });
        ASSERT_EQ(other, frame.pixels.data() + frame.pixels.size())
            << "torn copy of seq " << frame.seq;
    }
    // The writer stores into the mapping until it has been joined, so the unmapping has to come
    // after.
    done = true;
    writer.join();
    ::munmap(map, size);
    // Once the writer is quiet the reader gets the last picture.
    EXPECT_EQ(section->read().state, State::Frame);
}

}  // namespace
}  // namespace quorvane::os
