#include "desktop/clipboard/rich_content.h"

#include <sys/stat.h>

#include "common/sha256.h"
#include "os/clipboard_bmp.h"
#include "os/linux/clipboard_files.h"
#include "os/png/png_codec.h"

// With sanitizers GCC 12 takes the inactive alternatives of a content variant, moved into a
// Result, for uninitialised reads: a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quorvane::clipboard {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The refusals of the PNG check that mean "too large", as opposed to data it cannot decode.
bool size_refusal(const Error& error) {
    const std::string& text = error.message();
    return text == "Image size exceeds limit" || text == "Memory limit exceeded" ||
           text == "Картинка больше 16 мегапикселей" || text == "Картинка больше 32 МиБ";
}

// The text the clipboard holds beside a picture we cannot read, or nothing.
Result<std::optional<ClipboardContent>> text_instead(os::ClipboardRead& look) {
    if (!look.text_beside) {
        return ClipboardContent{content::Empty{}};
    }
    if (look.text.size() > kRichTextLimit) {
        return fail("Текст больше 256 КиБ");
    }
    return ClipboardContent{content::Text{std::move(look.text)}};
}

// A picture as the clipboard's owner gave it, decoded by `decode` and encoded again.
template <class Decode>
Result<std::optional<ClipboardContent>> read_picture(os::ClipboardRead& look, Decode decode) {
    auto picture = decode(look.bytes);
    if (!picture) {
        if (size_refusal(picture.error())) {
            return std::unexpected(std::move(picture).error());
        }
        // A picture we cannot read counts as absent: the text beside it, if any, goes.
        return text_instead(look);
    }
    auto png = QV_TRY(os::encode_png(*picture));
    if (png.size() > os::kMaxPngBytes) {
        return fail("Картинка больше 32 МиБ");
    }
    return ClipboardContent{content::Png{std::move(png)}};
}

}  // namespace

Result<std::optional<ClipboardContent>> read_clipboard(os::SystemClipboard& clipboard) {
    os::ClipboardRead look = clipboard.read();
    switch (look.state) {
        case os::ClipboardRead::State::Unreadable:
            return std::optional<ClipboardContent>{};
        case os::ClipboardRead::State::Empty:
            return ClipboardContent{content::Empty{}};
        case os::ClipboardRead::State::Files:
            if (look.files.size() > kClipboardFileLimit) {
                return fail("Слишком много файлов");
            }
            for (const auto& path : look.files) {
                if (path.native().size() > kClipboardPathLimit) {
                    return fail("Слишком длинный путь");
                }
            }
            return ClipboardContent{content::Files{std::move(look.files)}};
        case os::ClipboardRead::State::Png:
            // The user's own picture is read whatever its depth and size, as the desktop
            // hands it over; the peer's limits hold for what is sent (`prepare_outgoing`).
            return read_picture(
                look, [](std::span<const uint8_t> png) { return os::decode_owner_png(png); });
        case os::ClipboardRead::State::Bmp:
            return read_picture(look,
                                [](std::span<const uint8_t> bmp) { return os::decode_bmp(bmp); });
        case os::ClipboardRead::State::PngTooLarge:
            return fail("Картинка больше 32 МиБ");
        case os::ClipboardRead::State::BmpTooLarge:
            return fail("Картинка больше 16 мегапикселей");
        case os::ClipboardRead::State::Text:
            if (look.text.size() > kRichTextLimit) {
                return fail("Текст больше 256 КиБ");
            }
            return ClipboardContent{content::Text{std::move(look.text)}};
    }
    return std::optional<ClipboardContent>{};
}

Result<uint32_t> write_clipboard(os::SystemClipboard& clipboard, const ClipboardContent& content) {
    return std::visit(
        Overloaded{
            [&](const content::Text& text) { return clipboard.write_text(text.text); },
            [&](const content::Png& png) -> Result<uint32_t> {
                QV_TRY(os::check_png(png.bytes));
                return clipboard.write_png(png.bytes);
            },
            [&](const content::Files& files) { return clipboard.write_files(files.paths); },
            // X11 has no empty clipboard of its own making: an empty text is the nearest.
            [&](const content::Empty&) { return clipboard.write_text(""); },
        },
        content);
}

ClipboardFingerprint clipboard_fingerprint(const ClipboardContent& content) {
    Sha256 hash;
    std::visit(Overloaded{
                   [&](const content::Text& text) {
                       hash.add("text");
                       hash.add(text.text);
                   },
                   [&](const content::Png& png) {
                       hash.add("png");
                       hash.add(png.bytes);
                   },
                   [&](const content::Files& files) {
                       hash.add("files");
                       for (const auto& path : files.paths) {
                           hash.add(path.native());
                           hash.add(std::string_view("\0", 1));
                       }
                       auto collected = os::collect_file_entries(files.paths);
                       if (!collected) {
                           return;
                       }
                       for (const auto& source : collected->sources) {
                           struct stat info {};
                           if (::lstat(source.c_str(), &info) != 0) {
                               continue;
                           }
                           const uint64_t size =
                               S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
                           hash.add_le(size, 8);
                           if (info.st_mtim.tv_sec >= 0) {
                               const unsigned __int128 nanos =
                                   static_cast<unsigned __int128>(info.st_mtim.tv_sec) *
                                       1000000000u +
                                   static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
                               hash.add_le(nanos, 16);
                           }
                       }
                   },
                   [&](const content::Empty&) { hash.add("empty"); },
               },
               content);
    return hash.finish();
}

}  // namespace quorvane::clipboard
