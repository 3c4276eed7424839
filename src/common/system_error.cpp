/*
 * Turns error codes into Russian text for the user, with the number kept at the end. The error's
 * category is settled first and picks the table, because the same number means different things in
 * different categories. Codes missing from a table get a general phrase for their category.
 * Categories derived from WordedErrorCategory bring their own words and send `message` through the
 * same path, so their errors read alike wherever they are printed.
 */
#include "common/system_error.h"

#include <netdb.h>

#include <cerrno>
#include <string_view>

#include <fmt/core.h>
#include <asio/error.hpp>

namespace quorvane {
namespace {

// The errors a user of this program meets: files and folders, disks, processes, sockets.
constexpr ErrorWords kOsErrorWords[] = {
    {EPERM, "операция не разрешена"},
    {ENOENT, "нет такого файла или папки"},
    {ESRCH, "нет такого процесса"},
    {EINTR, "вызов прерван сигналом"},
    {EIO, "ошибка ввода-вывода"},
    {ENXIO, "нет такого устройства или адреса"},
    {E2BIG, "слишком длинный список аргументов"},
    {ENOEXEC, "файл не является программой"},
    {EBADF, "неверный дескриптор файла"},
    {ECHILD, "нет дочерних процессов"},
    {EAGAIN, "ресурс временно недоступен"},
    {ENOMEM, "не хватает памяти"},
    {EACCES, "доступ запрещён"},
    {EFAULT, "неверный адрес в памяти"},
    {EBUSY, "устройство или ресурс заняты"},
    {EEXIST, "файл уже существует"},
    {EXDEV, "файлы на разных файловых системах"},
    {ENODEV, "нет такого устройства"},
    {ENOTDIR, "это не папка"},
    {EISDIR, "это папка"},
    {EINVAL, "недопустимый аргумент"},
    {ENFILE, "в системе открыто слишком много файлов"},
    {EMFILE, "открыто слишком много файлов"},
    {ENOTTY, "устройство не поддерживает эту операцию"},
    {ETXTBSY, "файл программы занят"},
    {EFBIG, "файл слишком велик"},
    {ENOSPC, "на диске не осталось места"},
    {ESPIPE, "файл не поддерживает перемещение по нему"},
    {EROFS, "файловая система только для чтения"},
    {EMLINK, "слишком много ссылок"},
    {EPIPE, "канал закрыт с другого конца"},
    {ERANGE, "результат вне допустимого диапазона"},
    {EDEADLK, "блокировка привела бы к взаимной блокировке"},
    {ENAMETOOLONG, "слишком длинное имя файла"},
    {ENOLCK, "нет свободных блокировок"},
    {ENOSYS, "функция не поддерживается системой"},
    {ENOTEMPTY, "папка не пуста"},
    {ELOOP, "слишком много уровней символических ссылок"},
    {ENODATA, "нет данных"},
    {ETIME, "время ожидания истекло"},
    {EPROTO, "ошибка протокола"},
    {EOVERFLOW, "значение слишком велико"},
    {EILSEQ, "недопустимая последовательность байтов"},
    {ENOTSOCK, "это не сокет"},
    {EDESTADDRREQ, "не указан адрес назначения"},
    {EMSGSIZE, "сообщение слишком длинное"},
    {EPROTOTYPE, "неподходящий протокол для сокета"},
    {ENOPROTOOPT, "протокол недоступен"},
    {EPROTONOSUPPORT, "протокол не поддерживается"},
    {EOPNOTSUPP, "операция не поддерживается"},
    {EAFNOSUPPORT, "семейство адресов не поддерживается"},
    {EADDRINUSE, "адрес уже используется"},
    {EADDRNOTAVAIL, "адрес недоступен"},
    {ENETDOWN, "сеть не работает"},
    {ENETUNREACH, "сеть недоступна"},
    {ENETRESET, "сеть сбросила соединение"},
    {ECONNABORTED, "соединение прервано"},
    {ECONNRESET, "соединение сброшено другой стороной"},
    {ENOBUFS, "не хватает памяти для буферов"},
    {EISCONN, "сокет уже подключён"},
    {ENOTCONN, "сокет не подключён"},
    {ESHUTDOWN, "передача уже завершена"},
    {ETIMEDOUT, "время ожидания соединения истекло"},
    {ECONNREFUSED, "в соединении отказано"},
    {EHOSTDOWN, "компьютер не в сети"},
    {EHOSTUNREACH, "нет пути до компьютера"},
    {EALREADY, "операция уже выполняется"},
    {EINPROGRESS, "операция ещё выполняется"},
    {ESTALE, "файл на сетевом диске устарел"},
    {EDQUOT, "превышена дисковая квота"},
    {ENOMEDIUM, "носитель не вставлен"},
    {ECANCELED, "операция отменена"},
    {EKEYREJECTED, "ключ отвергнут"},
    {EOWNERDEAD, "владелец блокировки завершился"},
    {ERFKILL, "устройство выключено переключателем радио"},
};

// The network library's own errors beside the system's.
constexpr ErrorWords kAsioMiscWords[] = {
    {asio::error::already_open, "уже открыто"},
    {asio::error::eof, "другая сторона закрыла соединение"},
    {asio::error::not_found, "элемент не найден"},
    {asio::error::fd_set_failure, "дескриптор не помещается в набор ожидания"},
};
// What the name server answered (the netdb category: h_errno's values).
constexpr ErrorWords kNameServerWords[] = {
    {asio::error::host_not_found, "имя не найдено"},
    {asio::error::host_not_found_try_again, "сервер имён сейчас не отвечает"},
    {asio::error::no_data, "у имени нет адреса"},
    {asio::error::no_recovery, "сервер имён не смог ответить"},
};
// getaddrinfo's EAI_ codes.
constexpr ErrorWords kNameLookupWords[] = {
    {EAI_NONAME, "имя не найдено"},
    {EAI_NODATA, "у имени нет адреса"},
    {EAI_AGAIN, "сервер имён сейчас не отвечает"},
    {EAI_FAIL, "сервер имён не смог ответить"},
    {EAI_FAMILY, "семейство адресов не поддерживается"},
    {EAI_ADDRFAMILY, "у имени нет адреса этого семейства"},
    {EAI_SERVICE, "служба не поддерживается"},
    {EAI_SOCKTYPE, "тип сокета не поддерживается"},
    {EAI_MEMORY, "не хватает памяти"},
};

// Empty words mean the code was not in the table, and `unnamed` takes their place. ENOENT becomes
// "нет такого файла или папки (код 2)", while an unlisted 9999 becomes "системная ошибка (код
// 9999)".
std::string worded(std::string_view words, std::string_view unnamed, int code) {
    return fmt::format("{} (код {})", words.empty() ? unnamed : words, code);
}

// On Linux these categories all carry errno values, so one table serves them. Categories compare
// by identity, not by name.
bool is_system_category(const std::error_category& category) {
    return category == std::system_category() || category == std::generic_category() ||
           category == asio::error::get_system_category();
}

}  // namespace

// Takes a plain errno value; the error_code overload comes here once it knows the category is the
// system's.
std::string os_error_text(int error_number) {
    return worded(words_of(kOsErrorWords, error_number), "системная ошибка", error_number);
}

std::string os_error_text(const std::error_code& error) {
    const std::error_category& category = error.category();
    const int code = error.value();
    if (is_system_category(category)) {
        return os_error_text(code);
    }
    // Asio's eof has the value 2, the same as ENOENT. Looked up by number alone, a closed
    // connection would read as a missing file.
    if (category == asio::error::get_misc_category()) {
        return worded(words_of(kAsioMiscWords, code), "ошибка ввода-вывода", code);
    }
    // The two lookup categories number their answers differently: an unknown name is 1 here, but a
    // negative EAI_ code with glibc. Each therefore has its own table.
    if (category == asio::error::get_netdb_category()) {
        return worded(words_of(kNameServerWords, code), "ошибка поиска имени", code);
    }
    if (category == asio::error::get_addrinfo_category()) {
        // Shares the function for raw getaddrinfo codes, so both routes give the same text.
        return name_lookup_error_text(code);
    }
    // Asks for `words` and `unnamed`, never `message`: that one calls this function, and the two
    // would recurse without end.
    if (const auto* own = dynamic_cast<const WordedErrorCategory*>(&category)) {
        return worded(own->words(code), own->unnamed(), code);
    }
    // For a category with no table the words are empty, so its name goes into the general phrase:
    // code 1 of "iostream" gives "ошибка iostream (код 1)". The temporary string lives until the
    // call returns, which is long enough for the view passed in.
    return worded({}, fmt::format("ошибка {}", category.name()), code);
}

// Scans in order and gives the first match, or an empty view that callers take as "not listed".
// Names sharing a number need one entry: on Linux EWOULDBLOCK equals EAGAIN and finds its words.
std::string_view words_of(std::span<const ErrorWords> table, int code) {
    for (const auto& [known, words] : table) {
        if (known == code) {
            return words;
        }
    }
    return {};
}

// Rebuilds the full error_code so that the lookup can recognise this category by its type.
std::string WordedErrorCategory::message(int code) const {
    return os_error_text(std::error_code(code, *this));
}

std::string name_lookup_error_text(int code) {
    // EAI_SYSTEM says only that the real reason is in errno. Call this on the thread where the
    // lookup failed, before another call can overwrite errno.
    if (code == EAI_SYSTEM) {
        return os_error_text(errno);
    }
    return worded(words_of(kNameLookupWords, code), "ошибка поиска имени", code);
}

}  // namespace quorvane
