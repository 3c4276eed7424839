/*
 * Builds small folder trees and checks how collect_file_entries turns copied paths into a flat
 * list for the clipboard. The entries carry relative names, sizes and a folder flag, while the
 * sources hold the local path for the same index. The other tests cover refusals by their exact
 * message and the limits on depth and count, each tried on both sides of the border.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "os/linux/clipboard_files.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'z');
}

// Folds success into "ok", so one table can hold both accepted and refused roots.
std::string error_of(const std::vector<fs::path>& roots) {
    auto collected = collect_file_entries(roots);
    return collected ? std::string("ok") : collected.error().full();
}

TEST(ClipboardCollect, WalksCopiedItemsInOrderAndFoldersByName) {
    test::TempDir dir;
    write_file(dir.path() / "report.pdf", 10);
    fs::create_directory(dir.path() / "x");
    write_file(dir.path() / "x/b.txt", 2);
    write_file(dir.path() / "x/A.txt", 1);
    fs::create_directory(dir.path() / "x/c");
    fs::create_directory(dir.path() / "x/Ж");
    write_file(dir.path() / "x/Ж/empty", 0);

    auto collected = collect_file_entries({dir.path() / "report.pdf", dir.path() / "x"});
    ASSERT_TRUE(collected) << collected.error().full();
    // A folder stands before its contents and has size 0. Names sort by bytes, not by alphabet:
    // "A.txt" (0x41) precedes "b.txt" (0x62), and "Ж", whose UTF-8 form starts with 0xD0, comes
    // after "c".
    const std::vector<proto::ClipboardFileEntry> expected = {
        {"report.pdf", 10, false}, {"x", 0, true},   {"x/A.txt", 1, false},   {"x/b.txt", 2, false},
        {"x/c", 0, true},          {"x/Ж", 0, true}, {"x/Ж/empty", 0, false},
    };
    EXPECT_EQ(collected->entries, expected);
    ASSERT_EQ(collected->sources.size(), expected.size());
    EXPECT_EQ(collected->sources[0], dir.path() / "report.pdf");
    // Sources run parallel to entries, so index 6 must be the local file behind the last entry.
    EXPECT_EQ(collected->sources[6], dir.path() / "x/Ж/empty");
}

TEST(ClipboardCollect, RefusesWhatCannotTravel) {
    test::TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "plain", 1);
    fs::create_directory(root / "links");
    // This link lies inside a copied folder, while folder-link below is itself the copied item;
    // both must be refused.
    fs::create_symlink(root / "plain", root / "links/to-plain");
    fs::create_directory_symlink(root / "links", root / "folder-link");
    fs::create_directory(root / "fifo-folder");
    ASSERT_EQ(::mkfifo((root / "fifo-folder/pipe").c_str(), 0600), 0);
    fs::create_directory(root / "bad-name");
    // The byte 0xff cannot occur in UTF-8, though Linux accepts it in a file name.
    write_file(root / "bad-name/\xff", 1);
    // Names that only Windows cannot store travel between two Linux computers.
    fs::create_directory(root / "windows-names");
    for (const char* name : {"aux.c", "con.txt", "a:b", "x.", "a\\b.txt"}) {
        write_file(root / "windows-names" / name, 1);
    }

    struct Case {
        std::vector<fs::path> roots;
        std::string error;
    };
    const Case cases[] = {
        {{"relative/plain"}, "Нужен локальный абсолютный путь"},
        {{"/"}, "Неверное имя файла"},
        {{root / "links"}, "Ссылки через буфер не передаются"},
        {{root / "folder-link"}, "Ссылки через буфер не передаются"},
        {{root / "fifo-folder"}, "Именованные каналы, сокеты и устройства не передаются"},
        {{root / "bad-name"}, "Имя файла не в UTF-8"},
        {{root / "windows-names"}, "ok"},
        {{root / "plain", root / "plain"}, "Повторяющееся имя: plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.roots), c.error) << c.roots[0];
    }
    // Only a fragment is compared here, unlike the exact messages in the table.
    EXPECT_NE(error_of({root / "missing"}).find("at path"), std::string::npos);
}

TEST(ClipboardCollect, DepthAndCountLimitsStopTheWalk) {
    test::TempDir dir;
    // 32 levels below the copied folder pass the walk but have 33 components; one more level
    // is refused by the walk itself.
    fs::path deep = dir.path() / "d";
    fs::create_directory(deep);
    for (int i = 0; i < 32; ++i) {
        deep /= "d";
        fs::create_directory(deep);
    }
    // The copied "d" plus 32 nested ones makes 33 components, which the path check refuses after
    // the walk has let them through.
    EXPECT_EQ(error_of({dir.path() / "d"}), "Слишком длинный путь");
    fs::create_directory(deep / "d");
    EXPECT_EQ(error_of({dir.path() / "d"}), "Слишком много файлов или вложенных папок");

    test::TempDir wide;
    fs::create_directory(wide.path() / "w");
    for (int i = 0; i < 2000; ++i) {
        write_file(wide.path() / "w" / std::to_string(i), 0);
    }
    // The folder counts as an entry too: 2000 files and "w" make 2001, one too many. Without "w/0"
    // the total is 2000, which passes.
    EXPECT_EQ(error_of({wide.path() / "w"}), "Слишком много файлов или вложенных папок");
    fs::remove(wide.path() / "w/0");
    EXPECT_EQ(error_of({wide.path() / "w"}), "ok");
}

}  // namespace
}  // namespace quorvane::os
