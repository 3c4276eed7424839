#include "common/system_error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

namespace quorvane {
namespace {

TEST(SystemErrorText, TheErrorsUsersMeetAreWordedInRussianWithTheirCode) {
    struct Case {
        int number;
        const char* text;
    };
    const Case cases[] = {
        {ETIMEDOUT, "время ожидания соединения истекло (код 110)"},
        {ENOENT, "нет такого файла или папки (код 2)"},
        {ENOSPC, "на диске не осталось места (код 28)"},
        {EACCES, "доступ запрещён (код 13)"},
        {EPERM, "операция не разрешена (код 1)"},
        {ECONNREFUSED, "в соединении отказано (код 111)"},
        {ECONNRESET, "соединение сброшено другой стороной (код 104)"},
        {EEXIST, "файл уже существует (код 17)"},
        {EISDIR, "это папка (код 21)"},
        {ENOTDIR, "это не папка (код 20)"},
        {EROFS, "файловая система только для чтения (код 30)"},
        {EDQUOT, "превышена дисковая квота (код 122)"},
        {EMFILE, "открыто слишком много файлов (код 24)"},
        {ENOMEM, "не хватает памяти (код 12)"},
        {EIO, "ошибка ввода-вывода (код 5)"},
        {EADDRINUSE, "адрес уже используется (код 98)"},
        // A number with no words of its own still names itself.
        {EL2HLT, "системная ошибка (код 51)"},
        {0, "системная ошибка (код 0)"},
        {-7, "системная ошибка (код -7)"},
        {100000, "системная ошибка (код 100000)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error_text(c.number), c.text) << c.number;
    }
}

TEST(SystemErrorText, CodesOfTheSystemAreWordedAsTheirNumbersAndOthersAsTheirCategory) {
    EXPECT_EQ(os_error_text(std::error_code(ENOSPC, std::system_category())),
              os_error_text(ENOSPC));
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              os_error_text(ENOENT));
    // A library's own code keeps the library's words.
    const std::error_code library = std::make_error_code(std::future_errc::no_state);
    EXPECT_EQ(os_error_text(library), library.message());
}

TEST(SystemErrorText, NameLookupFailuresAreWordedInRussian) {
    EXPECT_EQ(name_lookup_error_text(EAI_NONAME), "имя не найдено");
    EXPECT_EQ(name_lookup_error_text(EAI_AGAIN), "сервер имён сейчас не отвечает");
    errno = ECONNREFUSED;
    EXPECT_EQ(name_lookup_error_text(EAI_SYSTEM), os_error_text(ECONNREFUSED));
    EXPECT_EQ(name_lookup_error_text(-4242), "ошибка поиска имени (код -4242)");
}

}  // namespace
}  // namespace quorvane
