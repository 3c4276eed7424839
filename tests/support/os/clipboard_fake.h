// A clipboard in memory for tests of the sync logic: other programs copy texts or pictures,
// touch it without changing it, or hold it so that it can be neither read nor written.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/clipboard.h"

namespace quorvane::os {

class FakeClipboard : public SystemClipboard {
  public:
    uint32_t sequence_number() const override;
    ClipboardText read_text() override;
    Result<uint32_t> write_text(std::string text) override;
    // Pictures and files as well; a picture copied without bytes reads as empty.
    ClipboardRead read() override;
    Result<uint32_t> write_png(std::vector<uint8_t> png) override;
    Result<uint32_t> write_files(std::vector<std::filesystem::path> files) override;

    // Another program copies a text.
    void copy_text(std::string text);
    // Another program copies something that is not text (a picture).
    void copy_picture();
    // Another program copies a PNG file or a list of files.
    void copy_png(std::vector<uint8_t> png);
    // Another program copies a picture and a text that goes with it (a browser's picture and
    // its address). A PNG over 32 MiB reads as too large, as the display's clipboard reads it.
    void copy_png_beside_text(std::vector<uint8_t> png, std::string text);
    // Another program copies a picture it offers only as a BMP file.
    void copy_bmp(std::vector<uint8_t> bmp);
    void copy_files(std::vector<std::filesystem::path> files);
    // Another program rewrites the clipboard with what it already holds.
    void touch();
    // Another program holds the clipboard: reads are unreadable, writes fail.
    void hold(bool held);

    // The text on the clipboard, if any.
    std::optional<std::string> text() const;
    // The picture or files on the clipboard, if any.
    std::optional<std::vector<uint8_t>> png() const;
    std::optional<std::vector<std::filesystem::path>> files() const;
    // How many of this program's writes succeeded.
    int writes() const;
    // How many looks at the content were made (reads, held or not).
    int reads() const;

  private:
    mutable std::mutex mutex_;
    uint32_t sequence_ = 1;
    std::optional<std::string> text_;
    std::optional<std::vector<uint8_t>> png_;
    bool png_is_bmp_ = false;
    std::optional<std::vector<std::filesystem::path>> files_;
    bool held_ = false;
    int writes_ = 0;
    int reads_ = 0;
};

}  // namespace quorvane::os
