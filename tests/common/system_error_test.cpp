/*
 * Checks the Russian texts that os_error_text and name_lookup_error_text give for error numbers
 * and error codes. A text is made of words followed by the number in brackets, and a number with
 * no words of its own gets a general phrase but keeps its number. os_error_text takes either a
 * plain errno number or a std::error_code, whose category decides what the number means.
 * name_lookup_error_text takes the EAI_ results of a name lookup and, for EAI_SYSTEM, turns to
 * errno. The tests go from plain numbers through categories to lookup results.
 */
#include "common/system_error.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <asio/error.hpp>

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
    // The codes in the texts are Linux errno values written out as digits, so the table holds for
    // that numbering. The last rows cover the general phrase: a number that is a real errno value
    // without words, then zero, a negative and one far above the errno range, none of which may
    // fail or lose its number.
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

TEST(SystemErrorText, CodesOfTheSystemAreWordedAsTheirNumbers) {
    // The code overload must agree with the number overload, so the expected side is computed, not
    // spelled out; the wording itself is checked in the table above.
    EXPECT_EQ(os_error_text(std::error_code(ENOSPC, std::system_category())),
              os_error_text(ENOSPC));
    // make_error_code on a std::errc value gives the generic category, not the system one. Its
    // values are errno numbers too, so it has to lead to the same text as ENOENT.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              os_error_text(ENOENT));
}

// The network library has a system category of its own and three more; its errors reach
// users in every message about a connection ("TCP до …: …", a port already taken).
TEST(SystemErrorText, TheNetworkLibrarysErrorsAreWordedInRussianWithTheirCode) {
    // The rows below can name bare asio enumerators because asio registers its error enums with
    // std::error_code, and the conversion attaches the matching category to each.
    struct Case {
        std::error_code error;
        const char* text;
    };
    // The same number means different things in different categories, so the words must be chosen
    // by category first and value second. Code 2 is a closed connection for eof but a silent name
    // server for host_not_found_try_again, and ENOENT in the table of plain numbers. Likewise -7
    // is an unsupported socket type here, yet has no words as a plain number.
    const Case cases[] = {
        {asio::error::connection_refused, "в соединении отказано (код 111)"},
        {asio::error::address_in_use, "адрес уже используется (код 98)"},
        {asio::error::connection_reset, "соединение сброшено другой стороной (код 104)"},
        {asio::error::operation_aborted, "операция отменена (код 125)"},
        {asio::error::timed_out, "время ожидания соединения истекло (код 110)"},
        {asio::error::host_unreachable, "нет пути до компьютера (код 113)"},
        {asio::error::network_unreachable, "сеть недоступна (код 101)"},
        {asio::error::shut_down, "передача уже завершена (код 108)"},
        {asio::error::eof, "другая сторона закрыла соединение (код 2)"},
        {asio::error::already_open, "уже открыто (код 1)"},
        {asio::error::not_found, "элемент не найден (код 3)"},
        {asio::error::fd_set_failure, "дескриптор не помещается в набор ожидания (код 4)"},
        {asio::error::host_not_found, "имя не найдено (код 1)"},
        {asio::error::host_not_found_try_again, "сервер имён сейчас не отвечает (код 2)"},
        {asio::error::no_data, "у имени нет адреса (код 4)"},
        {asio::error::no_recovery, "сервер имён не смог ответить (код 3)"},
        {asio::error::service_not_found, "служба не поддерживается (код -8)"},
        {asio::error::socket_type_not_supported, "тип сокета не поддерживается (код -7)"},
        // Numbers each category has no words for still name themselves in Russian.
        {std::error_code(77, asio::error::get_misc_category()), "ошибка ввода-вывода (код 77)"},
        {std::error_code(77, asio::error::get_netdb_category()), "ошибка поиска имени (код 77)"},
        {std::error_code(-77, asio::error::get_addrinfo_category()),
         "ошибка поиска имени (код -77)"},
        {std::error_code(EL2HLT, asio::error::get_system_category()), "системная ошибка (код 51)"},
        // A category with no words here is named by its name, never by its English text.
        {std::error_code(9, std::future_category()), "ошибка future (код 9)"},
    };
    for (const Case& c : cases) {
        // The category name is printed along with the value on a failure, since the value alone
        // could fit several rows.
        EXPECT_EQ(os_error_text(c.error), c.text) << c.error.category().name() << c.error.value();
    }

    // Every error the library names for sockets has words of its own.
    using asio::error::basic_errors;
    // These are checked just for not falling back to the general system phrase, so their exact
    // wording is free to change here. An error added to this list needs its own words in
    // os_error_text.
    for (const basic_errors error : {basic_errors::access_denied,
                                     basic_errors::address_family_not_supported,
                                     basic_errors::address_in_use,
                                     basic_errors::already_connected,
                                     basic_errors::already_started,
                                     basic_errors::broken_pipe,
                                     basic_errors::connection_aborted,
                                     basic_errors::connection_refused,
                                     basic_errors::connection_reset,
                                     basic_errors::bad_descriptor,
                                     basic_errors::fault,
                                     basic_errors::host_unreachable,
                                     basic_errors::in_progress,
                                     basic_errors::interrupted,
                                     basic_errors::invalid_argument,
                                     basic_errors::message_size,
                                     basic_errors::name_too_long,
                                     basic_errors::network_down,
                                     basic_errors::network_reset,
                                     basic_errors::network_unreachable,
                                     basic_errors::no_descriptors,
                                     basic_errors::no_buffer_space,
                                     basic_errors::no_memory,
                                     basic_errors::no_permission,
                                     basic_errors::no_protocol_option,
                                     basic_errors::no_such_device,
                                     basic_errors::not_connected,
                                     basic_errors::not_socket,
                                     basic_errors::operation_aborted,
                                     basic_errors::operation_not_supported,
                                     basic_errors::shut_down,
                                     basic_errors::timed_out,
                                     basic_errors::try_again,
                                     basic_errors::would_block}) {
        // The explicit make_error_code matters: basic_errors is an unscoped enum, so passed bare
        // it would convert to an integer and pick the number overload, and the category would go
        // untested.
        const std::string text = os_error_text(asio::error::make_error_code(error));
        EXPECT_FALSE(text.starts_with("системная ошибка")) << text;
    }
}

TEST(SystemErrorText, NameLookupFailuresAreWordedInRussianWithTheirCode) {
    // The words are the same as for asio's host_not_found, but the number differs: -2 is the
    // getaddrinfo result, while the asio code carries 1.
    EXPECT_EQ(name_lookup_error_text(EAI_NONAME), "имя не найдено (код -2)");
    EXPECT_EQ(name_lookup_error_text(EAI_AGAIN), "сервер имён сейчас не отвечает (код -3)");
    // EAI_SYSTEM says that the real cause is in errno, so errno is set right before the call. The
    // text must then be that of ECONNREFUSED with code 111, not one with the number of EAI_SYSTEM.
    // A call put between these two lines could overwrite errno and change the result.
    errno = ECONNREFUSED;
    EXPECT_EQ(name_lookup_error_text(EAI_SYSTEM), os_error_text(ECONNREFUSED));
    // An unknown lookup result gets the lookup phrase, not the general system one, and keeps its
    // sign.
    EXPECT_EQ(name_lookup_error_text(-4242), "ошибка поиска имени (код -4242)");
}

}  // namespace
}  // namespace quorvane
