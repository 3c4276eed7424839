/*
 * Checks how a received list of files and folders is accepted or refused, and how names are
 * sorted. check_received_tree gives the sum of the file sizes or a reason to refuse; error_of
 * flattens that to a string, "ok" for success, so accepted and refused lists can share one table.
 * Limits are tried from both sides: the largest list that passes, then the same list with a little
 * more.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/clipboard_files.h"

namespace quorvane::proto {
namespace {

using Entries = std::vector<ClipboardFileEntry>;

ClipboardFileEntry file(std::string path, uint64_t size = 0) {
    return {std::move(path), size, false};
}
ClipboardFileEntry folder(std::string path, uint64_t size = 0) {
    return {std::move(path), size, true};
}

std::string error_of(const Entries& entries) {
    auto checked = check_received_tree(entries);
    return checked ? std::string("ok") : checked.error().full();
}

TEST(ClipboardFileList, AcceptsAPreOrderTreeAndSumsFileSizes) {
    const Entries entries = {folder("x"), file("x/A.txt", 3), file("x/b.txt", 4), folder("x/c"),
                             file("y.txt", 5)};
    EXPECT_EQ(check_received_tree(entries).value(), 12u);
}

TEST(ClipboardFileList, RefusesBrokenTrees) {
    const std::string bad = "Недопустимое имя: ";
    struct Case {
        Entries entries;
        std::string error;
    };
    // Order matters: a/b before a is refused though a comes later, and a file named a cannot be
    // the parent of a/b. Case counts, so a and A may stand side by side. The error for the
    // 241-byte name shows its first 200 bytes.
    const Case cases[] = {
        {{}, "За раз можно передать до 2000 файлов и папок"},
        {{folder("a/b"), folder("a")}, "Родительская папка отсутствует"},
        {{file("a"), file("a/b")}, "Родительская папка отсутствует"},
        {{file("a"), file("a")}, "Повторяющееся имя: a"},
        {{file("a"), file("A")}, "ok"},
        // The duplicate is found before the folder's size is looked at.
        {{folder("d"), folder("d", 1)}, "Повторяющееся имя: d"},
        {{folder("d", 1)}, "Неверный размер папки"},
        {{file("..")}, bad + ".."},
        {{folder("a"), file("a/.")}, bad + "a/."},
        {{file("a..b"), file(".gitignore")}, "ok"},
        {{file("")}, bad},
        {{file("/a")}, bad + "/a"},
        {{folder("a"), file("a/")}, bad + "a/"},
        {{folder("a"), file("a//b")}, bad + "a//b"},
        // Names are shown as peer texts, what they were refused for written out.
        {{file(std::string("nul\0x", 5))}, bad + "nul\\x00x"},
        {{file("tab\there")}, bad + "tab\\there"},
        {{file("line\nbreak.txt")}, bad + "line\\nbreak.txt"},
        {{file("c1\u0085")}, bad + "c1\\u0085"},
        {{file("bad\xff")}, bad + "bad\uFFFD"},
        {{file(std::string(240, 'n'))}, "ok"},
        {{file(std::string(241, 'n'))}, bad + std::string(200, 'n')},
        // Names only Windows cannot store are fine between two Linux computers.
        {{file("aux.c"), file("con.txt"), file("Con"), file("LPT9.log"), file("com\u00b3"),
          file("conout$"), file("dot."), file("space "), file("a:b"), file("what?"), file("star*"),
          file("<angle>"), file("pipe|"), file("quote\""), file("back\\slash")},
         "ok"},
    };
    for (const auto& c : cases) {
        // The first case has no entries, so its label must not touch entries[0].
        EXPECT_EQ(error_of(c.entries), c.error) << (c.entries.empty() ? "" : c.entries[0].path);
    }
}

TEST(ClipboardFileList, LimitsMeetAtTheirBoundaries) {
    // 32 components pass, 33 fail; 2048 bytes pass, 2049 fail.
    Entries deep;
    std::string path = "d";
    deep.push_back(folder(path));
    for (int i = 1; i < 32; ++i) {
        path += "/d";
        deep.push_back(folder(path));
    }
    EXPECT_EQ(error_of(deep), "ok");
    // The parent is in the list and the path has just 65 bytes, so depth alone can refuse it.
    deep.push_back(folder(path + "/d"));
    EXPECT_EQ(error_of(deep), "Слишком длинный путь");

    Entries longest;
    std::string prefix;
    for (int i = 0; i < 8; ++i) {
        prefix += (i == 0 ? "" : "/") + std::string(200, static_cast<char>('a' + i));
        longest.push_back(folder(prefix));
    }
    // Eight names of 200 bytes and seven slashes make 1607, so 2048 - 1607 - 1 = 440. The next two
    // names take 220 + 1 + 219, which fills the path exactly while both stay under the 240-byte
    // name limit.
    const size_t room = kClipboardMaxPathBytes - prefix.size() - 1;  // 440 bytes left
    longest.push_back(folder(prefix + "/" + std::string(220, 'x')));
    longest.push_back(
        file(prefix + "/" + std::string(220, 'x') + "/" + std::string(room - 221, 'y')));
    EXPECT_EQ(error_of(longest), "ok");
    longest.back().path += "y";
    EXPECT_EQ(error_of(longest), "Слишком длинный путь");

    Entries many;
    for (int i = 0; i < 2000; ++i) {
        many.push_back(file("f" + std::to_string(i)));
    }
    EXPECT_EQ(error_of(many), "ok");
    many.push_back(file("one-more"));
    EXPECT_EQ(error_of(many), "За раз можно передать до 2000 файлов и папок");

    Entries sized = {file("a", kClipboardMaxFileBytes - 1), file("b", 1)};
    EXPECT_EQ(check_received_tree(sized).value(), kClipboardMaxFileBytes);
    sized.push_back(file("c", 1));
    EXPECT_EQ(error_of(sized), "За раз можно передать до 1 ГиБ");
    // A wrapping sum would turn UINT64_MAX + 2 into 1 and pass. Here the first file already breaks
    // the limit; in the next list the addition itself overflows, which has its own error.
    EXPECT_EQ(error_of({file("a", UINT64_MAX), file("b", 2)}), "За раз можно передать до 1 ГиБ");
    EXPECT_EQ(error_of({file("a", 1), file("b", UINT64_MAX)}), "Слишком большой размер");
}

TEST(ClipboardFileList, NamesSortByBytesWithPrefixesFirst) {
    std::vector<std::string> names = {"file2", "ab",     "a.txt",      "a",     "file10",
                                      "B",     "\u044f", "\U0001F600", "\uFF21"};
    // Bytes compare as unsigned: '.' (0x2E) puts a.txt before ab, and '1' puts file10 before
    // file2. U+FF21 starts with 0xEF in UTF-8 and U+1F600 with 0xF0; comparing UTF-16 units would
    // swap them, as the emoji starts with 0xD83D there.
    sort_entries_by_name(names);
    const std::vector<std::string> expected = {"B",     "a",      "a.txt",  "ab",        "file10",
                                               "file2", "\u044f", "\uFF21", "\U0001F600"};
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace quorvane::proto
