#include "common/system_error.h"

#include <netdb.h>

#include <cerrno>
#include <string_view>

#include <fmt/core.h>

namespace quorvane {
namespace {

// The errors a user of this program meets: files and folders, disks, processes, sockets.
struct OsErrorWords {
    int number;
    std::string_view words;
};
constexpr OsErrorWords kOsErrorWords[] = {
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

std::string_view os_error_words(int error_number) {
    for (const auto& [number, words] : kOsErrorWords) {
        if (number == error_number) {
            return words;
        }
    }
    return {};
}

}  // namespace

std::string os_error_text(int error_number) {
    const std::string_view words = os_error_words(error_number);
    if (words.empty()) {
        return fmt::format("системная ошибка (код {})", error_number);
    }
    return fmt::format("{} (код {})", words, error_number);
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

std::string name_lookup_error_text(int code) {
    switch (code) {
        case EAI_SYSTEM:
            return os_error_text(errno);
        case EAI_NONAME:
            return "имя не найдено";
        case EAI_NODATA:
            return "у имени нет адреса";
        case EAI_AGAIN:
            return "сервер имён сейчас не отвечает";
        case EAI_FAIL:
            return "сервер имён не смог ответить";
        case EAI_FAMILY:
            return "семейство адресов не поддерживается";
        case EAI_ADDRFAMILY:
            return "у имени нет адреса этого семейства";
        case EAI_SERVICE:
            return "служба не поддерживается";
        case EAI_SOCKTYPE:
            return "тип сокета не поддерживается";
        case EAI_MEMORY:
            return "не хватает памяти";
        default:
            return fmt::format("ошибка поиска имени (код {})", code);
    }
}

}  // namespace quorvane
