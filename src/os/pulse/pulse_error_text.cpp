/*
 * Turns a PulseAudio error code into Russian text for people: the code is looked up in a fixed
 * table, and the number is printed after the words in either case, so a log line can be matched to
 * pulse/def.h.
 */
#include "os/pulse/pulse_error_text.h"

#include <pulse/def.h>

#include <string_view>

#include <fmt/core.h>

#include "common/system_error.h"

namespace quorvane::os {
namespace {

constexpr ErrorWords kPulseErrorWords[] = {
    {PA_ERR_ACCESS, "доступ запрещён"},
    {PA_ERR_COMMAND, "неизвестная команда"},
    {PA_ERR_INVALID, "недопустимый аргумент"},
    {PA_ERR_EXIST, "объект уже существует"},
    {PA_ERR_NOENTITY, "нет такого устройства или объекта"},
    {PA_ERR_CONNECTIONREFUSED, "в соединении отказано"},
    {PA_ERR_PROTOCOL, "ошибка протокола"},
    {PA_ERR_TIMEOUT, "время ожидания истекло"},
    {PA_ERR_AUTHKEY, "нет ключа доступа"},
    {PA_ERR_INTERNAL, "внутренняя ошибка"},
    {PA_ERR_CONNECTIONTERMINATED, "соединение прервано"},
    {PA_ERR_KILLED, "объект удалён"},
    {PA_ERR_INVALIDSERVER, "недопустимый адрес сервера"},
    {PA_ERR_MODINITFAILED, "модуль не запустился"},
    {PA_ERR_BADSTATE, "неподходящее состояние"},
    {PA_ERR_NODATA, "нет данных"},
    {PA_ERR_VERSION, "несовместимая версия протокола"},
    {PA_ERR_TOOLARGE, "слишком большой объём"},
    {PA_ERR_NOTSUPPORTED, "не поддерживается"},
    {PA_ERR_NOTIMPLEMENTED, "не реализовано"},
    {PA_ERR_FORKED, "вызов из дочернего процесса"},
    {PA_ERR_IO, "ошибка ввода-вывода"},
    {PA_ERR_BUSY, "устройство или ресурс заняты"},
};

}  // namespace

std::string pulse_error_text(int code) {
    std::string_view words = words_of(kPulseErrorWords, code);
    if (words.empty()) {
        // An empty lookup result means the table has no words for this code, so a general phrase
        // takes their place and the number alone tells such errors apart.
        words = "ошибка звукового сервера";
    }
    // PA_ERR_ACCESS, which is 1, gives "доступ запрещён (код 1)".
    return fmt::format("{} (код {})", words, code);
}

}  // namespace quorvane::os
