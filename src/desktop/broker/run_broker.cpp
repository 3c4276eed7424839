#include "desktop/broker/run_broker.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <variant>

#include "common/log.h"
#include "desktop/broker/broker_connection.h"
#include "desktop/broker/held_input_record.h"
#include "desktop/counted_log.h"
#include "desktop/input/input_injector.h"
#include "desktop/unattended/system_host_settings.h"
#include "os/display_name.h"
#include "os/linux/input_pipe_server.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_screen_writer.h"
#include "os/x11/display_x11.h"
#include "proto/input_pipe.h"

namespace quorvane::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleWait = 15ms;
constexpr auto kAcceptWait = 500ms;

Result<uint32_t> number_option(const command_line::Arguments& args, std::string_view name) {
    const auto text = command_line::option_value(args, name);
    uint32_t value = 0;
    if (!text ||
        std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) {
        return failf("посредник ввода: нет {}", name);
    }
    return value;
}

// One picture of the display's first monitor, published into the secure frame file.
class ScreenPublisher {
  public:
    explicit ScreenPublisher(os::SecureScreenWriter& writer) : writer_(writer) {}

    std::optional<std::pair<uint32_t, uint32_t>> capture() {
        if (!duplication_) {
            auto displays = server_.list_displays();
            if (!displays || displays->empty()) {
                return std::nullopt;
            }
            auto opened = server_.open_duplication(displays->front());
            if (!opened) {
                return std::nullopt;
            }
            duplication_ = std::move(*opened);
        }
        auto acquired = duplication_->acquire(image_);
        if (!acquired || acquired->outcome == os::AcquireOutcome::AccessLost) {
            duplication_.reset();
            return std::nullopt;
        }
        if (image_.width == 0 || image_.height == 0) {
            return std::nullopt;
        }
        if (image_.width > 3840 || image_.height > 2160) {
            if (!size_reported_) {
                size_reported_ = true;
                log_warn(kBrokerLogTarget, "экран запроса {}×{} больше 3840×2160 — не снимаю",
                         image_.width, image_.height);
            }
            return std::nullopt;
        }
        packed_.resize(size_t{image_.width} * image_.height * 4);
        for (uint32_t y = 0; y < image_.height; ++y) {
            std::memcpy(packed_.data() + size_t{y} * image_.width * 4, image_.row(y),
                        size_t{image_.width} * 4);
        }
        if (!writer_.publish(image_.width, image_.height, packed_)) {
            return std::nullopt;
        }
        return std::pair{image_.width, image_.height};
    }

  private:
    os::SecureScreenWriter& writer_;
    os::X11DisplayServer server_;
    std::unique_ptr<os::Duplication> duplication_;
    os::BgraImage image_;
    std::vector<uint8_t> packed_;
    bool size_reported_ = false;
};

void notify_service(int fd, uint8_t request) {
    if (fd < 0 || ::write(fd, &request, 1) != 1) {
        log_warn(kBrokerLogTarget, "служба не приняла запрос посредника");
    }
}

// Without a service (the broker run by hand) or with its pipe full, a sign is simply lost.
void signal_alive(int fd) {
    if (fd >= 0) {
        const uint8_t sign = kAliveSignal;
        (void)!::write(fd, &sign, 1);
    }
}

// What a broker replaced on this display left pressed is let go before anything else.
void release_left_input(input::InputInjector& injector, const HeldInputRecord& left) {
    if (left.keys.empty() && left.buttons.empty()) {
        return;
    }
    for (const input::HeldKey& key : left.keys) {
        injector.inject_input(proto::InputEvent::Key{key.scancode, key.extended, false});
    }
    for (size_t button : left.buttons) {
        injector.inject_input(
            proto::InputEvent::MouseButton{input::button_kind_from_tag(button), false});
    }
    log_info(kBrokerLogTarget, "отпущены клавиши и кнопки прежнего посредника: {}",
             left.keys.size() + left.buttons.size());
}

// A restart concerns the whole machine, not the host served: one that a turned-away host sent
// with its connection is passed on all the same, as a host served would have it passed.
void refuse_waiting(os::InputPipeServer& server, const BrokerActions& actions) {
    const auto request = [&](std::span<const uint8_t> bytes) {
        const auto message = proto::parse_input_pipe_message(bytes);
        if (!message || !std::holds_alternative<proto::InputPipeMessage::Restart>(message->value) ||
            !actions.settings_load()) {
            return false;
        }
        log_info(kBrokerLogTarget, "перезагрузка запрошена хостом, которому канал ввода отказан");
        actions.restart();
        return true;
    };
    if (server.refuse_waiting(request) > 0) {
        log_debug(kBrokerLogTarget, "канал ввода занят: второй хост отказан");
    }
}

}  // namespace

Status run_broker(const command_line::Arguments& args) {
    const auto kind = command_line::option_value(args, "--session-kind").value_or("user");
    const uid_t user = QV_TRY(number_option(args, "--session-user"));
    const gid_t group = QV_TRY(number_option(args, "--session-group"));
    const int notify_fd = command_line::option_value(args, "--notify-fd")
                              ? static_cast<int>(QV_TRY(number_option(args, "--notify-fd")))
                              : -1;
    const bool secure = kind != "user";
    log_info(kBrokerLogTarget, "посредник ввода запущен");
    signal_alive(notify_fd);

    const auto folder_path = os::machine_runtime_folder();
    auto folder = QV_TRY_CTX(os::open_runtime_folder(folder_path),
                             "память кадра экрана входа или блокировки");
    auto writer = QV_TRY(os::SecureScreenWriter::create(folder.get(), group));
    const std::string display = os::own_display_name();
    auto server = QV_TRY(os::InputPipeServer::listen(folder_path, folder.get(), user, display));

    input::InputInjectorOptions options;
    options.use_pipe = false;
    input::InputInjector injector(std::move(options));
    ScreenPublisher publisher(writer);

    // What brokers left on other displays stays on record for the next broker there.
    HeldInputRecords left = take_held_input(folder.get());
    release_left_input(injector, take_display_record(left, display));
    for (const HeldInputRecord& other : left) {
        log_debug(kBrokerLogTarget, "нажатые клавиши остались на дисплее «{}»", other.display);
    }
    save_held_input(folder.get(), left);
    HeldInputRecord held{display, {}, {}};
    // A press is on record before it is made and a release after, so that a broker stopped
    // in between leaves at worst a key to let go that is up already.
    const auto record_held = [&](const proto::InputEvent* pressed) {
        HeldInputRecord now{display, injector.held_keys(), injector.held_buttons()};
        if (pressed != nullptr) {
            if (const auto* key = pressed->get<proto::InputEvent::Key>(); key && key->down) {
                now.keys.insert({key->scancode, key->extended});
            } else if (const auto* button = pressed->get<proto::InputEvent::MouseButton>();
                       button && button->down) {
                now.buttons.insert(button->button.tag());
            }
        }
        if (now != held) {
            held = std::move(now);
            save_held_input(folder.get(), with_record(left, held));
        }
    };

    BrokerActions actions{
        .inject =
            [&](const proto::InputEvent& event) {
                record_held(&event);
                injector.inject_input(event);
                record_held(nullptr);
            },
        .set_target = [&](const os::TargetRect& rect) { injector.set_target(rect); },
        .release_all =
            [&] {
                injector.release_all_input();
                record_held(nullptr);
            },
        .secure_attention = [&] { notify_service(notify_fd, kSecureAttentionRequest); },
        .restart = [&] { notify_service(notify_fd, kRestartRequest); },
        .settings_load = [] { return unattended::load_system_host_settings().has_value(); },
        .capture = [&] { return publisher.capture(); },
        .clear_section = [&] { writer.clear(); },
    };

    CountedLog refusals(kBrokerLogTarget, kRefusalText);
    auto next_sign = BrokerConnection::Clock::now() + kAliveInterval;
    // One pass of either loop below: a sign of life for the service, the refusals' account.
    const auto pass = [&](BrokerConnection::Clock::time_point now) {
        if (now >= next_sign) {
            next_sign = now + kAliveInterval;
            signal_alive(notify_fd);
        }
        refusals.update(static_cast<uint64_t>(server.refused()), now);
    };

    for (;;) {
        pass(BrokerConnection::Clock::now());
        auto accepted = server.accept(kAcceptWait);
        if (!accepted) {
            log_warn(kBrokerLogTarget, "ожидание канала ввода: {}", accepted.error().full());
            continue;
        }
        if (!accepted->has_value()) {
            continue;
        }
        const os::ServedHost host = std::move(**accepted);
        log_info(kBrokerLogTarget, "хост подключился к каналу ввода");
        BrokerConnection connection(actions, BrokerConnection::Clock::now());
        auto next_refusal = BrokerConnection::Clock::now();
        for (;;) {
            const auto now = BrokerConnection::Clock::now();
            pass(now);
            // One host at a time: another one is turned away at once, never queued. Looked
            // for once per idle wait, so that a stream of input pays nothing for it.
            if (now >= next_refusal) {
                next_refusal = now + kIdleWait;
                refuse_waiting(server, actions);
            }
            // Whatever is taken off the queue is this broker's to carry out: what the host
            // took back (from a broker that stopped) is no longer on it.
            const os::PipeRead read = os::read_pipe_message(host.queue.get(), kIdleWait);
            if (read.state == os::PipeRead::State::Gone) {
                break;
            }
            if (read.state == os::PipeRead::State::Message) {
                connection.handle_message(read.bytes);
            }
            connection.follow_screen(secure, BrokerConnection::Clock::now());
        }
        connection.finish();
        injector.set_target({});
        // Whoever connected while this host was served was never taken: turned away before the
        // next accept, so that nothing it queued meanwhile is ever carried out.
        refuse_waiting(server, actions);
    }
}

}  // namespace quorvane::broker
