// The rich clipboard as a user meets it: `quorvane host` on one X display, `quorvane connect`
// on another, and on each display another program that copies and pastes. Pictures cross both
// ways pixel for pixel; a folder tree copied on the host arrives byte for byte in the viewer's
// received-files cache and pastes there as files; the viewer's title tells what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "deep_colour_png.h"
#include "os/png/png_codec.h"
#include "os/x11/clipboard_x11.h"
#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x11/x_selection_owner.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPassword = "k3p9wz";

// Screenshots and clipboard reads are not cheap: looked at every 100 ms.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 120s) {
    return quorvane::test::eventually(check, timeout, 100ms);
}

// In one read: 50 MiB taken a character at a time is slow under the sanitizers.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// A picture no two pixels of which are alike along a row.
os::RgbaPicture gradient(uint32_t width, uint32_t height, uint8_t seed) {
    os::RgbaPicture picture{width, height, Bytes(size_t{width} * height * 4)};
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        picture.pixels[i] = static_cast<uint8_t>(i * 31 + seed + i / 997);
    }
    for (size_t i = 3; i < picture.pixels.size(); i += 4) {
        picture.pixels[i] = 255;  // opaque: what a clipboard picture usually is
    }
    return picture;
}

// The picture as a 24-bit BMP file, rows from the bottom, as picture programs offer it.
Bytes bmp_of(const os::RgbaPicture& picture) {
    const size_t row = (size_t{picture.width} * 3 + 3) / 4 * 4;
    const size_t size = 54 + row * picture.height;
    Bytes out(size);
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, static_cast<uint32_t>(size), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, picture.width, 4);
    put(22, picture.height, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, static_cast<uint32_t>(row * picture.height), 4);
    for (uint32_t y = 0; y < picture.height; ++y) {
        uint8_t* line = out.data() + 54 + row * (picture.height - 1 - y);
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t* rgba = picture.pixels.data() + (size_t{y} * picture.width + x) * 4;
            line[x * 3] = rgba[2];
            line[x * 3 + 1] = rgba[1];
            line[x * 3 + 2] = rgba[0];
        }
    }
    return out;
}

class ClipboardEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!host_display_.ok() || !viewer_display_.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        os::X11ClipboardOptions on_host;
        on_host.display = host_display_.display();
        os::X11ClipboardOptions on_viewer;
        on_viewer.display = viewer_display_.display();
        host_program_ = std::make_unique<os::X11Clipboard>(on_host);
        viewer_program_ = std::make_unique<os::X11Clipboard>(on_viewer);
        ASSERT_TRUE(host_program_->wait_connected(120s));
        ASSERT_TRUE(viewer_program_->wait_connected(120s));

        host_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"host", "--port", "0", "--password", kPassword},
            environment("host", host_display_.display()));
        const std::string listening = "жду подключений на UDP 0.0.0.0:";
        ASSERT_TRUE(host_->wait_for_err(listening, 60s)) << host_->err();
        const std::string err = host_->err();
        const size_t at = err.find(listening) + listening.size();
        const std::string port = err.substr(at, err.find('\n', at) - at);
        // The viewer brings its clipboard along: once it is on the host's, both ends run, and
        // what is copied from now on is new to them.
        ASSERT_TRUE(viewer_program_->write_text("готово"));
        viewer_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"connect", "127.0.0.1:" + port, "--password", kPassword},
            environment("viewer", viewer_display_.display()));
        ASSERT_TRUE(shot_.wait_for_window("Quorvane — ", 60'000)) << viewer_->err();
        ASSERT_TRUE(eventually([&] {
            const os::ClipboardText text = host_program_->read_text();
            return text.state == os::ClipboardText::State::Text && text.text == "готово";
        })) << logs();
    }

    std::map<std::string, std::string> environment(const std::string& who,
                                                   const std::string& display) const {
        return private_program_environment(home_.path() / who, display);
    }

    fs::path received_cache(const std::string& who) const {
        return home_.path() / who / "cache" / "quorvane" / "clipboard";
    }

    // Waits until `clipboard` holds a picture and gives it decoded.
    static std::optional<os::RgbaPicture> pasted_picture(os::X11Clipboard& clipboard) {
        std::optional<os::RgbaPicture> picture;
        eventually([&] {
            const os::ClipboardRead read = clipboard.read();
            if (read.state == os::ClipboardRead::State::Png) {
                if (auto decoded = os::check_png(read.bytes)) {
                    picture = std::move(*decoded);
                }
            }
            return picture.has_value();
        });
        return picture;
    }

    std::string logs() const { return "host:\n" + host_->err() + "\nviewer:\n" + viewer_->err(); }

    TempDir home_;
    TempDir source_;
    Xvfb host_display_{640, 480};
    Xvfb viewer_display_{1024, 768};
    XWindowShot shot_{viewer_display_.display()};
    std::unique_ptr<os::X11Clipboard> host_program_;
    std::unique_ptr<os::X11Clipboard> viewer_program_;
    std::unique_ptr<QuorvaneChild> host_;
    std::unique_ptr<QuorvaneChild> viewer_;
};

TEST_F(ClipboardEndToEnd, PicturesCrossBothWaysPixelForPixel) {
    const os::RgbaPicture from_host = gradient(301, 157, 3);
    ASSERT_TRUE(host_program_->write_png(os::encode_png(from_host).value()));
    auto on_viewer = pasted_picture(*viewer_program_);
    ASSERT_TRUE(on_viewer) << logs();
    EXPECT_EQ(on_viewer->width, from_host.width);
    EXPECT_EQ(on_viewer->height, from_host.height);
    EXPECT_TRUE(on_viewer->pixels == from_host.pixels);

    const os::RgbaPicture from_viewer = gradient(64, 480, 77);
    ASSERT_TRUE(viewer_program_->write_png(os::encode_png(from_viewer).value()));
    std::optional<os::RgbaPicture> on_host;
    ASSERT_TRUE(eventually([&] {
        on_host = pasted_picture(*host_program_);
        return on_host && on_host->width == from_viewer.width;
    })) << logs();
    EXPECT_EQ(on_host->height, from_viewer.height);
    EXPECT_TRUE(on_host->pixels == from_viewer.pixels);
}

// Photo programs copy 16-bit pictures: one of 3000 × 3000 crosses and pastes at 8 bits. One of
// more than 16 megapixels stays home, and the host's log says why.
TEST_F(ClipboardEndToEnd, DeepColourPictureCrossesAt8BitsAndAnOversizedOneStaysHome) {
    ASSERT_TRUE(host_program_->write_png(rgba16_png(3000, 3000)));
    auto on_viewer = pasted_picture(*viewer_program_);
    ASSERT_TRUE(on_viewer) << logs();
    EXPECT_TRUE(*on_viewer == rgba16_png_at_8_bits(3000, 3000));

    const os::RgbaPicture large{5000, 4000, Bytes(size_t{5000} * 4000 * 4, 0x5a)};
    ASSERT_TRUE(host_program_->write_png(os::encode_png(large).value()));
    EXPECT_TRUE(eventually([&] {
        return host_->err().find("Буфер: Картинка больше 16 мегапикселей") != std::string::npos;
    })) << logs();
}

// A program that offers its picture only as image/bmp: the host reads that, and the viewer's
// clipboard offers the same pixels as image/png.
TEST_F(ClipboardEndToEnd, PictureOfferedOnlyAsBmpPastesAsPng) {
    const os::RgbaPicture picture = gradient(97, 61, 41);
    auto owner = XSelectionOwner::own(host_display_.display(), "image/bmp", bmp_of(picture));
    ASSERT_TRUE(owner);
    auto on_viewer = pasted_picture(*viewer_program_);
    ASSERT_TRUE(on_viewer) << logs();
    EXPECT_GE(owner->served(), 1);
    EXPECT_EQ(on_viewer->width, picture.width);
    EXPECT_EQ(on_viewer->height, picture.height);
    EXPECT_TRUE(on_viewer->pixels == picture.pixels);
}

// A browser offers a picture and its address; a picture that does not decode is as good as
// none, and the address arrives in its place (nothing is emptied on the other side).
TEST_F(ClipboardEndToEnd, BrokenPictureBesideTextArrivesAsTheText) {
    const std::string address = "https://example.org/картинка.png";
    auto owner = XSelectionOwner::own(
        host_display_.display(),
        {{"image/png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4}},
         {"UTF8_STRING", Bytes(address.begin(), address.end())}});
    ASSERT_TRUE(owner);
    EXPECT_TRUE(eventually([&] {
        const os::ClipboardText text = viewer_program_->read_text();
        return text.state == os::ClipboardText::State::Text && text.text == address;
    })) << logs();
}

TEST_F(ClipboardEndToEnd, FolderTreeArrivesByteForByteAndPastesAsFiles) {
    const fs::path tree = source_.path() / "Отчёты";
    fs::create_directories(tree / "2026" / "декабрь");
    std::ofstream(tree / "пустой файл.txt").close();
    std::ofstream(tree / "2026" / "декабрь" / "итог.txt") << "Итог: всё сошлось\n";
    std::string big(50 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 + i / 4093);
    }
    std::ofstream(tree / "2026" / "большой.bin", std::ios::binary) << big;

    ASSERT_TRUE(host_program_->write_files({tree}));
    std::vector<fs::path> pasted;
    ASSERT_TRUE(eventually([&] {
        const os::ClipboardRead read = viewer_program_->read();
        if (read.state == os::ClipboardRead::State::Files) {
            pasted = read.files;
        }
        return !pasted.empty();
    })) << logs();
    // The viewer's window tells its user, for a few seconds: looked at before the bytes.
    EXPECT_TRUE(eventually([&] {
        return shot_.title().find("Файлы получены — можно вставлять Ctrl+V") != std::string::npos;
    })) << shot_.title();
    ASSERT_EQ(pasted.size(), 1u);
    const fs::path arrived = pasted[0];
    EXPECT_EQ(arrived.filename(), "Отчёты");
    EXPECT_EQ(arrived.parent_path().parent_path(), received_cache("viewer"));
    EXPECT_TRUE(arrived.parent_path().filename().string().starts_with("received-"));
    EXPECT_EQ(fs::file_size(arrived / "пустой файл.txt"), 0u);
    EXPECT_EQ(read_file(arrived / "2026" / "декабрь" / "итог.txt"), "Итог: всё сошлось\n");
    EXPECT_TRUE(read_file(arrived / "2026" / "большой.bin") == big);
    // The files are the viewer's to paste, never anyone else's to run.
    EXPECT_EQ(fs::status(arrived / "2026" / "большой.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A file copied on the viewer goes the other way.
    const fs::path note = source_.path() / "заметка.txt";
    std::ofstream(note) << "назад на хост";
    ASSERT_TRUE(viewer_program_->write_files({note}));
    std::vector<fs::path> on_host;
    ASSERT_TRUE(eventually([&] {
        const os::ClipboardRead read = host_program_->read();
        // Until it arrives the host's clipboard still holds the folder copied there.
        if (read.state == os::ClipboardRead::State::Files && !read.files.empty() &&
            read.files[0].filename() == "заметка.txt") {
            on_host = read.files;
        }
        return !on_host.empty();
    })) << logs();
    ASSERT_EQ(on_host.size(), 1u);
    EXPECT_EQ(on_host[0].parent_path().parent_path(), received_cache("host"));
    EXPECT_EQ(read_file(on_host[0]), "назад на хост");
    EXPECT_TRUE(eventually([&] {
        return shot_.title().find("Файлы переданы — можно вставлять Ctrl+V") != std::string::npos;
    })) << shot_.title();
}

TEST_F(ClipboardEndToEnd, NamesOnlyWindowsRefusesCrossBetweenLinuxComputers) {
    const fs::path tree = source_.path() / "src";
    fs::create_directories(tree / "x.");
    const std::map<std::string, std::string> files = {{"aux.c", "int aux;\n"},
                                                      {"con.txt", "con\n"},
                                                      {"a:b", "a:b\n"},
                                                      {"x./trailing dot", "."},
                                                      {"back\\slash.txt", "\\"}};
    for (const auto& [name, text] : files) {
        std::ofstream(tree / name) << text;
    }

    ASSERT_TRUE(host_program_->write_files({tree}));
    std::vector<fs::path> pasted;
    ASSERT_TRUE(eventually([&] {
        const os::ClipboardRead read = viewer_program_->read();
        if (read.state == os::ClipboardRead::State::Files) {
            pasted = read.files;
        }
        return !pasted.empty();
    })) << logs();
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(pasted[0].parent_path().parent_path(), received_cache("viewer"));
    for (const auto& [name, text] : files) {
        EXPECT_EQ(read_file(pasted[0] / name), text) << name;
    }
}

}  // namespace
}  // namespace quorvane::test
