// The thumbnail files: their names, saving from the viewer's side, and the main window's
// cache reading them back.
#include <gtest/gtest.h>

#include <fstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/ui/thumbnail_cache.h"
#include "net/servers.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "test_png.h"

namespace quorvane::ui {
namespace {

using viewer::ThumbnailFrame;

// Gives all four bytes of every pixel the same value, so two frames of equal size differ only by
// that value. A 480 × 270 frame holds 518400 bytes.
ThumbnailFrame frame(uint32_t width, uint32_t height, uint8_t value = 7) {
    return ThumbnailFrame{std::vector<uint8_t>(size_t{width} * height * 4, value), width, height};
}

// Makes the parent folder first, since ofstream creates only the file. The stream is a temporary,
// closed at the end of the statement, so callers can read the file or set its time straight
// afterwards.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Counts direct entries of either kind, files and folders, and throws if the folder does not
// exist.
size_t files_in(const std::filesystem::path& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(ThumbnailStore, TheViewerAndTheMainWindowNameTheSameFile) {
    const std::filesystem::path base = "/data";
    const auto from_viewer = thumbnails::thumbnail_path(base, "203.0.113.7", "123456789");
    const auto from_window = thumbnails::thumbnail_path(base, "203.0.113.7", "123 456 789");
    EXPECT_EQ(from_viewer, from_window);
    // The name is rebuilt here from the digest of computer_key, so a change in how files are named
    // fails the test even if both sides still agree with each other.
    Sha256 digest;
    digest.add(net::computer_key("203.0.113.7", "123 456 789"));
    EXPECT_EQ(from_window, base / "thumbnails" / (hex_string(digest.finish()) + ".png"));
}

TEST(ThumbnailStore, SavesWithinTheLimitsAndRefusesBeyondThem) {
    quorvane::test::TempDir dir;
    const auto path = dir.path() / "thumbnails" / "a.png";
    ASSERT_TRUE(thumbnails::save_thumbnail(frame(480, 270, 1), path));
    const auto first = read_thumbnail_file(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 480u);
    EXPECT_EQ(first->pixels, frame(480, 270, 1).rgba);

    // One byte short of the 518400 that the stated width and height call for; the size itself is
    // within the limits.
    ThumbnailFrame short_frame = frame(480, 270);
    short_frame.rgba.pop_back();
    const std::pair<ThumbnailFrame, std::string_view> refused[] = {
        {frame(481, 270), "миниатюра слишком большая"},
        {frame(480, 271), "миниатюра слишком большая"},
        {short_frame, "неполная миниатюра"},
    };
    // Each refused save aims at the path that already holds the good picture, so the read after
    // the loop shows whether a refusal damaged it.
    for (const auto& [bad, text] : refused) {
        auto saved = thumbnails::save_thumbnail(bad, path);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), text);
    }
    EXPECT_EQ(read_thumbnail_file(path)->pixels, first->pixels);  // untouched

    ASSERT_TRUE(thumbnails::save_thumbnail(frame(2, 2, 9), path));  // replaces it
    EXPECT_EQ(read_thumbnail_file(path)->width, 2u);
    EXPECT_EQ(files_in(path.parent_path()), 1u);  // no temporary file left
}

TEST(ThumbnailStore, AFailedRenameKeepsTheOldFileAndLeavesNoTemporaryOne) {
    quorvane::test::TempDir dir;
    const auto path = dir.path() / "thumbnails" / "a.png";
    std::filesystem::create_directories(path / "in the way");  // a folder cannot be replaced
    auto saved = thumbnails::save_thumbnail(frame(2, 2), path);
    ASSERT_FALSE(saved);
    // The one entry is the folder standing at the target path; a leftover temporary file would
    // make it two.
    EXPECT_EQ(files_in(path.parent_path()), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(ThumbnailStore, TheWorkerLogsAFailedSave) {
    auto* log = quorvane::test::log_capture();
    ASSERT_NE(log, nullptr);
    // Drops records logged earlier, so only what the worker writes can satisfy the check below.
    log->take();
    auto [sender, receiver] = make_channel<ThumbnailFrame>(1);
    std::thread worker(thumbnails::thumbnail_worker, "/", std::move(receiver));
    // A width of 500 is over the 480 limit, which is what makes this save fail.
    ASSERT_TRUE(sender.blocking_send(frame(500, 10)));
    { auto closing = std::move(sender); }
    // The sender was moved into the block above and destroyed there, so the channel is closed
    // before the join. The log is read only after the worker has ended, when its record must
    // already be there.
    worker.join();
    bool warned = false;
    for (const auto& record : log->take()) {
        warned |= record.target == "quorvane::thumbnails" &&
                  record.message == "сохранить миниатюру: миниатюра слишком большая";
    }
    EXPECT_TRUE(warned);
}

TEST(ThumbnailReader, ReadsWhatFitsTheLimits) {
    quorvane::test::TempDir dir;
    const auto path = dir.path() / "t.png";
    // The sizes sit on each limit and one step past it. The two 1 MiB cases hold the same 4 × 3
    // image and differ by a single filler byte, so only the file length can decide between them.
    const struct {
        std::string bytes;
        bool shown;
        const char* what;
    } cases[] = {
        {fixture::make_png(480, 270, 6, 8), true, "the largest picture"},
        {fixture::make_png(481, 270, 6, 8), false, "too wide"},
        {fixture::make_png(480, 271, 6, 8), false, "too high"},
        {fixture::make_png(4, 3, 0, 8), true, "grey"},
        {fixture::make_png(4, 3, 2, 16), true, "16-bit"},
        {fixture::make_png(4, 3, 6, 8, 1048576), true, "exactly 1 MiB"},
        {fixture::make_png(4, 3, 6, 8, 1048577), false, "one byte over 1 MiB"},
        {"not a picture at all, but long enough to hold a header", false, "not PNG"},
    };
    for (const auto& test_case : cases) {
        // Every case reuses one path; write truncates, so nothing of a longer earlier file
        // remains.
        write(path, test_case.bytes);
        const auto picture = read_thumbnail_file(path);
        EXPECT_EQ(picture.has_value(), test_case.shown) << test_case.what;
        if (picture) {
            // Pixels come back as four bytes each whatever the file's colour type: the 4 × 3 grey
            // picture must give 48 bytes, not 12.
            EXPECT_EQ(picture->pixels.size(), size_t{picture->width} * picture->height * 4);
        }
    }
    EXPECT_FALSE(read_thumbnail_file(dir.path() / "missing.png"));
}

// Carries only the picture's size, which is how the tests tell one picture from another; nothing
// is drawn, so the id can be null.
class FakeTexture final : public os::GuiTexture {
  public:
    FakeTexture(uint32_t width, uint32_t height) : width_(width), height_(height) {}
    void* id() const override { return nullptr; }
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }

  private:
    uint32_t width_;
    uint32_t height_;
};

class ThumbnailCacheTest : public ::testing::Test {
  protected:
    // The hooks stand in for the GUI: made_ counts the textures created, and repaints_ keeps each
    // requested delay in order.
    ThumbnailCacheTest() {
        gui_.clock = &clock_;
        gui_.make_picture = [this](const os::RgbaPicture& picture) {
            ++made_;
            return std::make_shared<FakeTexture>(picture.width, picture.height);
        };
        gui_.repaint_after = [this](std::chrono::milliseconds after) {
            repaints_.push_back(after);
        };
    }

    std::shared_ptr<os::GuiTexture> look() { return thumbnail_texture(textures_, path_, gui_); }

    quorvane::test::TempDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    std::string path_ = (dir_.path() / "thumbnails" / "x.png").string();
    quorvane::test::ManualClock clock_;
    ThumbnailGui gui_;
    ThumbnailTextures textures_;
    uint64_t made_ = 0;
    std::vector<std::chrono::milliseconds> repaints_;
};

TEST_F(ThumbnailCacheTest, FollowsTheFileEveryTwoSeconds) {
    write(path_, fixture::make_png(4, 3, 6, 8));
    auto first = look();  // the first look examines the file at once
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 4u);
    EXPECT_EQ(repaints_.back(), std::chrono::milliseconds(2000));

    write(path_, fixture::make_png(8, 3, 6, 8));
    // Two quick writes could carry the same timestamp, and a file whose time has not changed is
    // not read again; moving the time 5 s on makes the change certain to be seen.
    std::filesystem::last_write_time(
        path_, std::filesystem::last_write_time(path_) + std::chrono::seconds(5));
    // 1999 ms is the last moment inside the 2000 ms interval, and the 1 ms added below reaches it
    // exactly.
    clock_.advance(std::chrono::milliseconds(1999));
    // Compares pointers, so the very same texture must be returned, not an equal one.
    EXPECT_EQ(look(), first);  // not looked at again yet
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(look());
    EXPECT_EQ(look()->width(), 8u);

    std::filesystem::remove(path_);
    clock_.advance(std::chrono::seconds(2));
    EXPECT_FALSE(look());
    // One texture for the 4-wide picture and one for the 8-wide: repeated looks reuse them, and
    // the removed file adds none.
    EXPECT_EQ(made_, 2u);
}

TEST_F(ThumbnailCacheTest, AFileRewrittenWithTheSameTimeIsNotReadAgain) {
    write(path_, fixture::make_png(4, 3, 6, 8));
    ASSERT_TRUE(look());
    const auto time = std::filesystem::last_write_time(path_);
    write(path_, fixture::make_png(8, 3, 6, 8));
    // With the old time put back, only the contents differ. The 3 s step passes the interval, so
    // the picture stays because the time matches, not because the file was left unexamined.
    std::filesystem::last_write_time(path_, time);
    clock_.advance(std::chrono::seconds(3));
    EXPECT_EQ(look()->width(), 4u);
    EXPECT_EQ(made_, 1u);
}

TEST_F(ThumbnailCacheTest, APictureReadAheadIsShownUnlessItsFileChangedSince) {
    const std::string other = (dir_.path() / "thumbnails" / "y.png").string();
    const std::string missing = (dir_.path() / "thumbnails" / "z.png").string();
    write(path_, fixture::make_png(4, 3, 6, 8));
    write(other, fixture::make_png(4, 3, 6, 8));
    textures_ = read_thumbnails_ahead({path_, other, missing}, clock_);
    // Reading ahead creates no texture; that waits until a picture is first asked for through the
    // GUI hooks.
    EXPECT_EQ(made_, 0u);

    // Unchanged: shown from what was read, even though the bytes are gone by now.
    const auto time = std::filesystem::last_write_time(path_);
    // The file can no longer be decoded but keeps its time, so a 4-wide picture can only come from
    // what was read ahead.
    write(path_, "not a picture");
    std::filesystem::last_write_time(path_, time);
    ASSERT_TRUE(look());
    EXPECT_EQ(look()->width(), 4u);
    // Rewritten since: the new file is shown, not the picture read before.
    write(other, fixture::make_png(8, 3, 6, 8));
    // time was taken from path_, but both files were written moments apart, so 5 s later also
    // differs from the time other had when it was read.
    std::filesystem::last_write_time(other, time + std::chrono::seconds(5));
    auto changed = thumbnail_texture(textures_, other, gui_);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->width(), 8u);
    EXPECT_FALSE(thumbnail_texture(textures_, missing, gui_));
    // One texture for path_ and one for the rewritten file; the 4-wide picture read ahead for
    // other never became a texture, and the missing file gave none.
    EXPECT_EQ(made_, 2u);
}

TEST_F(ThumbnailCacheTest, RemovalDropsThePictureAndTheFileAndAMissingFileIsNoWarning) {
    auto* log = quorvane::test::log_capture();
    ASSERT_NE(log, nullptr);
    const auto path = thumbnails::thumbnail_path(dir_.path(), "srv", "123 456 789");
    path_ = path.string();
    write(path, fixture::make_png(4, 3, 6, 8));
    ASSERT_TRUE(look());
    // Clears the log after the first look, so the final check covers the two removals alone.
    log->take();
    // The file was saved under the id with spaces and is removed by the id without them, which
    // works because both give the same path.
    EXPECT_TRUE(remove_thumbnail(textures_, dir_.path(), "srv", "123456789"));
    EXPECT_TRUE(textures_.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Nothing is left to delete, so the result is false, and the log must stay empty.
    EXPECT_FALSE(remove_thumbnail(textures_, dir_.path(), "srv", "123 456 789"));
    EXPECT_TRUE(log->take().empty());
}

}  // namespace
}  // namespace quorvane::ui
