// The system host's watch over a registration at an ID server the owner chose: every 20 s it
// asks that server whether it still lists this computer online, on a connection of its own.
// Two offline answers in a row end the watch; the system host then ends and the service
// starts it again, which registers afresh. The built-in servers are not watched.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/host/host_state.h"
#include "proto/rv_messages.h"

namespace quorvane::unattended {

inline constexpr const char* kLostRegistrationText =
    "Сервер потерял регистрацию компьютера; восстанавливаю подключение";

// The watch's times; tests shorten them.
struct WatchdogLimits {
    std::chrono::milliseconds period{20'000};
    // For one question: endpoint, connection, request and answer.
    std::chrono::milliseconds answer_limit{8'000};
    // How often the host's status is looked at until it shows an ID online.
    std::chrono::milliseconds id_poll{1'000};
};

// The count of offline answers in a row after one question: one more for an entry that shows
// `id` offline; back to 0 for an entry that shows it online, an answer without an entry for
// it, and any error.
int next_offline_count(int count, uint64_t id,
                       const quorvane::Result<quorvane::proto::RvServerMessage>& answer);

// Ends only with the lost-registration error (or the cancellation of its task). For a
// built-in server it never asks anything.
asio::awaitable<Error> watch_registration(std::string server,
                                          std::shared_ptr<host::HostState> state,
                                          WatchdogLimits limits = {});

}  // namespace quorvane::unattended
