/*
 * Keeps a local copy of what the X11 CLIPBOARD selection holds and serves our own content to other
 * programs. One background thread owns the X connection; callers touch the state under `mutex` and
 * wake the thread through an eventfd. A change of owner raises the sequence number and starts a
 * fetch: first the owner's target list, then the planned targets in turn, until a result lands in
 * the cache and wakes waiting readers. A write fills the cache at once and leaves the content for
 * the thread, which takes the selection and answers requests, large ones in INCR pieces. A fetched
 * result is stored just when its sequence number is still the current one.
 */
#include "os/x11/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "common/utf8.h"
#include "os/clipboard_bmp.h"
#include "os/clipboard_image.h"
#include "os/x11/uri_list.h"
#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quorvane::clipboard";
// Pause after a failed connection attempt or a lost connection before the display is tried again.
constexpr auto kReconnectPeriod = 2s;
// What a request of ours may carry besides the property's bytes.
constexpr size_t kRequestOverhead = 64;

// Properties our requests for the clipboard are answered in; each request takes the next, so
// a late answer to an abandoned request is never taken for the current one.
constexpr size_t kAnswerProperties = 4;

// Indexes into both `kAtomNames` and `Impl::atoms`, so the order here must match the order of the
// names. The answer properties come last and in a row, because `next_answer_property` adds a
// number to `kAnswer0`: 11 atoms before them and 4 of them make `kAtomCount` 15.
enum AtomIndex : size_t {
    kClipboard,
    kTargets,
    kTimestamp,
    kUtf8String,
    kText,
    kTextPlainUtf8,
    kUriList,
    kGnomeCopiedFiles,
    kImagePng,
    kImageBmp,
    kIncr,
    kAnswer0,
    kAtomCount = kAnswer0 + kAnswerProperties,
};

// A name left out here still compiles and leaves an empty one at the end, so an entry added to the
// enum needs its name at the same position.
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "UTF8_STRING",
    "TEXT",
    "text/plain;charset=utf-8",
    "text/uri-list",
    "x-special/gnome-copied-files",
    "image/png",
    "image/bmp",
    "INCR",
    "QUORVANE_CLIPBOARD_0",
    "QUORVANE_CLIPBOARD_1",
    "QUORVANE_CLIPBOARD_2",
    "QUORVANE_CLIPBOARD_3",
};

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // Code points 0x80 to 0xFF take two bytes in UTF-8. For 0xE9 the top two bits give
            // 0xC3 and the low six give 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// A picture one byte over its limit is enough to tell that it is too large.
constexpr size_t kPngReadLimit = kMaxPngBytes + 1;
constexpr size_t kBmpReadLimit = kMaxBmpBytes + 1;
// A list of targets is short; anything longer is not one.
constexpr size_t kTargetsReadLimit = 64 * 1024;

// Puts a line break between the paths and none after the last: "/a" and "/b" give "/a\n/b".
std::string paths_as_text(const std::vector<std::filesystem::path>& files) {
    std::string out;
    for (const auto& file : files) {
        out += (out.empty() ? "" : "\n") + file.string();
    }
    return out;
}

// Characters beyond Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    // Each character yields one byte and takes at least one, so the input's size is enough room.
    out.reserve(text.size());
    while (!text.empty()) {
        // Starts at 1 so that a decode which leaves it untouched still moves the loop on by a
        // byte.
        size_t length = 1;
        const auto code = decode_utf8_char(text, length);
        // A sequence that does not decode becomes '?' as well. U+00E9 gives the single byte 0xE9,
        // while U+20AC is above 0xFF and gives '?'.
        out += code && *code <= 0xFF ? static_cast<char>(*code) : '?';
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

// The state falls into two halves: fields shared with callers, touched under `mutex`, and fields
// of the service thread, used without a lock. X requests are made by that thread alone, and not
// while it holds `mutex`, so a slow display does not block a caller on the lock.
struct X11Clipboard::Impl {
    // `...TooLarge`: a picture over the limit of its form, not kept.
    enum class Content { Pending, Failed, NoText, Text, Png, Bmp, PngTooLarge, BmpTooLarge, Files };

    // What the clipboard holds (or what we own), by kind.
    struct Held {
        Content kind = Content::Text;
        std::string text;
        std::vector<uint8_t> png;  // or a BMP file
        std::vector<std::filesystem::path> files;
        // For a picture: whether the owner offered text beside it (in `text`).
        bool text_beside = false;
    };

    // An answer we wait for from the clipboard's owner.
    struct Fetch {
        // The clipboard's sequence number when the fetch began; `finish_held` drops the result
        // when the number has moved on since.
        uint32_t sequence = 0;
        xcb_atom_t target = XCB_ATOM_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
        // Sent with each request of this fetch. A refusal names no property, so `on_answer`
        // compares this time instead.
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        // Set once the owner has announced INCR. From then on the data comes through property
        // events and `on_answer` takes no more answers for this request.
        bool incremental = false;
        // The type the owner gave its data, which decides between Latin-1 and UTF-8 decoding. For
        // INCR it is taken from the first piece.
        xcb_atom_t type = XCB_ATOM_NONE;
        std::string data;
        // Bytes kept of one answer; what goes beyond is read away and dropped.
        size_t limit = kClipboardReadLimit;
        // The targets still to ask for, best first, once the owner's list is known.
        std::vector<xcb_atom_t> plan;
        // The picture already read, while the text beside it is asked for.
        std::optional<Held> picture;
        // Runs for a single answer or piece, not for the whole fetch: it is set anew with each
        // request and each piece received.
        Clock::time_point deadline;
    };

    // A reply of ours going out in INCR pieces.
    struct Outgoing {
        // The requestor and the property together identify a transfer, as one window may take
        // several at once.
        xcb_window_t requestor = XCB_WINDOW_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
        xcb_atom_t type = XCB_ATOM_NONE;
        // Shared, so a transfer under way keeps its bytes when we lose the selection or write
        // something new.
        std::shared_ptr<const std::string> data;
        // Bytes already put into the property; the next piece starts here.
        size_t offset = 0;
        Clock::time_point deadline;
    };

    // The thread starts in the body, when all members are initialised, and after the eventfd it
    // polls has been made. The descriptor does not block, so neither `wake` nor the thread's read
    // of it can hang.
    explicit Impl(X11ClipboardOptions given) : options(std::move(given)) {
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread = spawn_thread("clipboard-x11", [this] { run(); });
    }

    // The descriptor is closed after the join, because the thread polls it until it ends. The X
    // connection is closed by the thread itself on its way out of `run`.
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake();
        thread.join();
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    // Adds one to the eventfd's counter, so several wakes before the thread looks become one. The
    // result can be ignored: a write refused because the counter is full leaves the descriptor
    // readable all the same.
    void wake() const {
        const uint64_t one = 1;
        const ssize_t written = ::write(wake_fd, &one, sizeof one);
        (void)written;
    }

    // Moves the sequence number on; never to 0, which callers take for "never looked".
    uint32_t bump_locked() {
        // A relaxed load is enough because each change of the number is made under `mutex`. After
        // 0xFFFFFFFF the sum wraps to 0 and is turned into 1.
        uint32_t next = sequence.load(std::memory_order_relaxed) + 1;
        if (next == 0) {
            next = 1;
        }
        // Pairs with the acquire load in `sequence_number`, which reads without the lock.
        sequence.store(next, std::memory_order_release);
        return next;
    }

    // Replaces the cached content as a whole. Bytes, files and the text flag of the previous
    // content are cleared, so a new kind cannot be read together with old data.
    void set_content_locked(Content state, std::string text = {}) {
        content = state;
        content_text = std::move(text);
        content_png.clear();
        content_files.clear();
        content_text_beside = false;
        // Callers' waits are measured from this moment, so a return to `Pending` gives them a
        // fresh `look_wait`.
        if (state == Content::Pending) {
            pending_since = Clock::now();
        }
        content_changed.notify_all();
    }

    // ---- callers' side -------------------------------------------------------------

    void set_held_locked(Held held) {
        // Must come first, as it clears the fields filled below. It also notifies the waiters
        // early, but they cannot look before `mutex` is released, when the content is complete.
        set_content_locked(held.kind, std::move(held.text));
        content_png = std::move(held.png);
        content_files = std::move(held.files);
        content_text_beside = held.text_beside;
    }

    // Waits for an answer on its way; false when nothing can be told now.
    bool settle_locked(std::unique_lock<std::mutex>& lock) {
        if (!connected) {
            return false;
        }
        // The limit counts from when the content became pending, not from this call. With a
        // `look_wait` of 200 ms and a fetch begun 150 ms ago a caller waits at most 50 ms, and
        // later callers do not wait at all while the owner stays silent.
        content_changed.wait_until(lock, pending_since + options.look_wait,
                                   [&] { return content != Content::Pending || !connected; });
        if (!connected) {
            return false;
        }
        // A failed read is retried when somebody looks again, not by itself. This look reports
        // nothing yet; the state goes back to `Pending`, and the thread's new fetch serves a later
        // one.
        if (content == Content::Failed) {
            set_content_locked(Content::Pending);
            refetch = true;
            wake();
            return false;
        }
        return content != Content::Pending;
    }

    // Gives a copy of the cache without asking the display itself. When nothing can be told in
    // time, the result is returned as constructed.
    ClipboardRead read() {
        std::unique_lock lock(mutex);
        ClipboardRead out;
        if (!settle_locked(lock)) {
            return out;
        }
        switch (content) {
            case Content::Text:
                out.state = ClipboardRead::State::Text;
                out.text = content_text;
                break;
            case Content::Png:
            case Content::Bmp:
                out.state =
                    content == Content::Png ? ClipboardRead::State::Png : ClipboardRead::State::Bmp;
                out.bytes = content_png;
                out.text_beside = content_text_beside;
                // Text is handed over with a picture just when the owner gave some, so
                // `text_beside` tells an empty text from none.
                if (content_text_beside) {
                    out.text = content_text;
                }
                break;
            case Content::PngTooLarge:
                out.state = ClipboardRead::State::PngTooLarge;
                break;
            case Content::BmpTooLarge:
                out.state = ClipboardRead::State::BmpTooLarge;
                break;
            case Content::Files:
                out.state = ClipboardRead::State::Files;
                out.files = content_files;
                break;
            // `settle_locked` has ruled out `Pending` and `Failed`, so what arrives here is
            // `NoText`.
            default:
                out.state = ClipboardRead::State::Empty;
                break;
        }
        return out;
    }

    // Waits like `read`, but knows text alone: pictures and files count as `NoText`. A default
    // result means that nothing could be told now.
    ClipboardText read_text() {
        std::unique_lock lock(mutex);
        if (!connected) {
            return {};
        }
        content_changed.wait_until(lock, pending_since + options.look_wait,
                                   [&] { return content != Content::Pending || !connected; });
        if (!connected) {
            return {};
        }
        switch (content) {
            case Content::Text:
                return {ClipboardText::State::Text, content_text};
            case Content::NoText:
            case Content::Png:
            case Content::Bmp:
            case Content::PngTooLarge:
            case Content::BmpTooLarge:
            case Content::Files:
                return {ClipboardText::State::NoText, {}};
            case Content::Failed:
                // The same retry as in `settle_locked`: the thread asks the owner again while this
                // call returns empty-handed.
                set_content_locked(Content::Pending);
                refetch = true;
                wake();
                return {};
            case Content::Pending:
                return {};
        }
        return {};
    }

    // Gives the sequence number of the write, by which a caller can tell its own change from
    // others: the owner-change event that follows for our window does not raise the number again.
    Result<uint32_t> write(Held held) {
        uint32_t written = 0;
        {
            std::lock_guard lock(mutex);
            if (!connected) {
                return fail("буфер обмена недоступен: нет соединения с дисплеем X",
                            ErrorKind::Closed);
            }
            written = bump_locked();
            // The cache has the new content before the display hears of it, so a read right after
            // the write sees it. A fetch still running can no longer store its result, as the
            // number has changed and the content is not `Pending`.
            set_held_locked(held);
            // Overwrites a write the thread has not picked up yet, so of several quick writes just
            // the latest is offered to other programs.
            to_own = std::move(held);
        }
        wake();
        return written;
    }

    // ---- the service's thread ------------------------------------------------------

    xcb_connection_t* c() const { return connection.get(); }

    // The thread's loop: check for the stop, connect when an attempt is due, handle what has come,
    // then sleep until there is work or a deadline.
    void run() {
        auto next_connect = Clock::now();
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stop) {
                    break;
                }
            }
            if (!connection && Clock::now() >= next_connect) {
                if (!connect()) {
                    next_connect = Clock::now() + kReconnectPeriod;
                }
            }
            if (connection) {
                serve_once();
                // Requests made while serving do not report a broken connection one by one; it
                // shows here. The next pass finds no connection and sleeps until the retry is due.
                if (xcb_connection_has_error(c()) != 0) {
                    log_warn(kTarget, "буфер обмена: соединение с дисплеем X разорвано");
                    disconnect();
                    next_connect = Clock::now() + kReconnectPeriod;
                    continue;
                }
            }
            // With a connection and no transfer running there is no deadline, and the thread
            // sleeps until the display or `wake` stirs it.
            wait_for_work(connection ? nearest_deadline() : std::optional(next_connect));
        }
        // Wakes readers still waiting for content, which then see that there is no connection.
        disconnect();
    }

    void wait_for_work(std::optional<Clock::time_point> until) {
        // The second slot stays at -1 and out of `count` until there is a connection to watch.
        std::array<pollfd, 2> waits = {pollfd{wake_fd, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
        nfds_t count = 1;
        if (connection) {
            waits[1].fd = xcb_get_file_descriptor(c());
            count = 2;
        }
        int timeout = -1;
        if (until) {
            // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline
            // is really reached.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            // A deadline already past gives 0, an immediate return. The cap of a minute keeps the
            // value within `int`; a longer wait simply takes another turn of the loop.
            timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
        }
        // One read sets the counter back to zero, however many wakes came. Left unread, it would
        // end each later poll at once. The display's socket is not read here but in `serve_once`.
        if (::poll(waits.data(), count, timeout) > 0 && (waits[0].revents & POLLIN) != 0) {
            uint64_t drained = 0;
            const ssize_t got = ::read(wake_fd, &drained, sizeof drained);
            (void)got;
        }
    }

    // The earliest moment at which `expire` has something to do; nothing when no fetch and no
    // outgoing transfer is running.
    std::optional<Clock::time_point> nearest_deadline() const {
        std::optional<Clock::time_point> nearest;
        auto consider = [&](Clock::time_point at) {
            if (!nearest || at < *nearest) {
                nearest = at;
            }
        };
        if (fetch) {
            consider(fetch->deadline);
        }
        for (const auto& out : outgoing) {
            consider(out.deadline);
        }
        return nearest;
    }

    // Sets up a new connection completely before it becomes `connection`. Until then `made` owns
    // it, so an early return closes it and the thread still counts as disconnected.
    bool connect() {
        int screen_number = 0;
        // No display of its own means $DISPLAY; the warning names it, or says it is unset.
        auto connected_display = connect_x_display(options.display, &screen_number);
        if (!connected_display) {
            log_once(connected_display.error().full());
            return false;
        }
        XcbConnectionPtr made = std::move(*connected_display);
        xcb_connection_t* conn = made.get();
        const xcb_screen_t* screen = x_screen(conn, screen_number);
        // The reply belongs to xcb's own cache of the connection and must not be freed.
        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
        if (screen == nullptr || xfixes == nullptr || xfixes->present == 0) {
            log_once("на дисплее X нет XFixes");
            return false;
        }
        // XFixes expects the version to be agreed before its other requests. Version 1 already
        // reports changes of a selection's owner.
        XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            conn, xcb_xfixes_query_version(conn, XCB_XFIXES_MAJOR_VERSION, 0), nullptr));
        if (!version || version->major_version < 1) {
            log_once("на дисплее X нет XFixes");
            return false;
        }
        // All names are sent before the first reply is read, so the 15 atoms cost about one round
        // trip instead of 15.
        std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
        for (size_t i = 0; i < kAtomCount; ++i) {
            cookies[i] = xcb_intern_atom(conn, 0, static_cast<uint16_t>(kAtomNames[i].size()),
                                         kAtomNames[i].data());
        }
        for (size_t i = 0; i < kAtomCount; ++i) {
            XcbReply<xcb_intern_atom_reply_t> atom(
                xcb_intern_atom_reply(conn, cookies[i], nullptr));
            if (!atom) {
                log_once("буфер обмена: дисплей X не дал атом");
                return false;
            }
            atoms[i] = atom->atom;
        }
        // An invisible window that acts as requestor when we read and as owner when we write. It
        // must watch its properties, because the pieces of an INCR answer are announced by
        // property events alone.
        window = xcb_generate_id(conn);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &events);
        // The last two masks cover an owner that goes away without a successor, when its window is
        // destroyed or its client closes.
        xcb_xfixes_select_selection_input(
            conn, window, atoms[kClipboard],
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        // The server assigns event numbers to extensions at run time, so this one is kept for
        // `handle` to compare with.
        xfixes_event = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        // The limit is given in units of 4 bytes: 65535 units are 262140 bytes, which leaves
        // pieces of 262076 after the overhead. The lower bound of twice the overhead keeps the
        // subtraction from wrapping and a piece at 64 bytes or more.
        const size_t request_bytes = size_t{xcb_get_maximum_request_length(conn)} * 4;
        piece = options.max_piece != 0
                    ? options.max_piece
                    : std::max<size_t>(request_bytes, 2 * kRequestOverhead) - kRequestOverhead;
        xcb_flush(conn);
        // None of the requests above was checked singly, so a connection lost during the setup is
        // noticed here.
        if (xcb_connection_has_error(conn) != 0) {
            log_once("буфер обмена: соединение с дисплеем X разорвано");
            return false;
        }
        connection = std::move(made);
        logged_failure = false;
        last_change_time = XCB_CURRENT_TIME;
        uint32_t current = 0;
        {
            // The number goes up on each connection, since the clipboard may have changed while
            // nobody was watching. Setting the content also wakes `wait_connected`, so `connected`
            // must be true before it.
            std::lock_guard lock(mutex);
            connected = true;
            current = bump_locked();
            set_content_locked(Content::Pending);
        }
        start_fetch(current);
        return true;
    }

    // One warning per outage: the flag is cleared by the next successful connection, and without
    // it each retry would log again.
    void log_once(const std::string& text) {
        if (!logged_failure) {
            logged_failure = true;
            log_warn(kTarget, "буфер обмена: {}", text);
        }
    }

    // Drops all that was tied to the connection. The selection is lost with it, so `owned` goes
    // too, as does a write not yet picked up. Waiting callers are woken and find `connected`
    // false.
    void disconnect() {
        connection.reset();
        owned.reset();
        owned_png.reset();
        fetch.reset();
        outgoing.clear();
        std::lock_guard lock(mutex);
        connected = false;
        to_own.reset();
        refetch = false;
        content_changed.notify_all();
    }

    // One round of work. Orders from callers are taken out under the lock and carried out after it
    // is released.
    void serve_once() {
        std::optional<Held> write;
        bool fetch_again = false;
        {
            std::lock_guard lock(mutex);
            write = std::exchange(to_own, std::nullopt);
            // A retry is pointless when a write has filled the cache since it was asked for.
            fetch_again = std::exchange(refetch, false) && content == Content::Pending;
        }
        if (write) {
            owned = std::move(*write);
            // Made once per write and empty for content without files; requests for the text of a
            // file list are answered from it.
            owned_files_text = paths_as_text(owned->files);
            // Every request of the picture is answered from this one copy: a picture of many
            // MiB copied per request keeps the requestor waiting long on a slow machine.
            owned_png =
                owned->kind == Content::Png
                    ? std::make_shared<const std::string>(
                          reinterpret_cast<const char*>(owned->png.data()), owned->png.size())
                    : nullptr;
            xcb_set_selection_owner(c(), window, atoms[kClipboard], XCB_CURRENT_TIME);
        }
        if (fetch_again) {
            start_fetch(sequence.load(std::memory_order_acquire));
        }
        // Emptied to the end, because a handler that waits for a reply may pull more events from
        // the socket into xcb's queue, where a later poll would not see them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
            handle(event);
            free(event);
        }
        // Comes after the events, so an answer that has already arrived counts even when its
        // deadline has just passed.
        expire(Clock::now());
        // Requests sit in xcb's buffer until flushed; without this the thread could go to sleep
        // with its answers unsent.
        xcb_flush(c());
    }

    void expire(Clock::time_point now) {
        if (fetch && now >= fetch->deadline) {
            finish_fetch(Content::Failed);
            // The next attempt gives a slow owner twice the time, up to `longest_wait`: 500 ms
            // would become 1 s, then 2 s. A new owner starts again from `owner_timeout`.
            owner_wait = std::min(owner_wait * 2, options.longest_wait);
        }
        // A requestor that stopped taking pieces is forgotten, which releases its share of the
        // data.
        std::erase_if(outgoing, [&](const Outgoing& out) { return now >= out.deadline; });
    }

    void handle(xcb_generic_event_t* event) {
        // The top bit marks events sent by another client. Answers from a clipboard owner arrive
        // that way, and with the bit left in they would match no case below.
        const uint8_t type = event->response_type & 0x7F;
        if (type == 0) {
            // An error of a request that needs no answer: a requestor whose window went away
            // while a reply was going out; its transfer times out.
            return;
        }
        // Compared apart from the switch, as the number is known only at run time.
        if (type == xfixes_event) {
            on_owner_change(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event));
            return;
        }
        switch (type) {
            case XCB_SELECTION_REQUEST:
                serve_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                break;
            case XCB_SELECTION_NOTIFY:
                on_answer(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
                break;
            case XCB_PROPERTY_NOTIFY:
                on_property(*reinterpret_cast<xcb_property_notify_event_t*>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event);
                // Another program has taken the selection. The cache is left alone here: the
                // XFixes event for the same change updates it.
                if (clear.selection == atoms[kClipboard]) {
                    owned.reset();
                    owned_png.reset();
                }
                break;
            }
            default:
                break;
        }
    }

    void on_owner_change(const xcb_xfixes_selection_notify_event_t& event) {
        if (event.selection != atoms[kClipboard]) {
            return;
        }
        // The timestamp is what a TIMESTAMP request is answered with. The cache is filled again,
        // since an owner change handled between the write and this event may have replaced it.
        if (event.owner == window) {
            // Our own write, counted when it was made.
            owned_time = event.selection_timestamp;
            if (owned) {
                std::lock_guard lock(mutex);
                set_held_locked(*owned);
            }
            return;
        }
        // Requests carry the time of the change they are about.
        last_change_time = event.timestamp;
        owner_wait = options.owner_timeout;
        uint32_t current = 0;
        {
            std::lock_guard lock(mutex);
            current = bump_locked();
            // With no owner there is nobody to ask, so the answer is known at once and a fetch
            // still running is dropped below.
            set_content_locked(event.owner == XCB_WINDOW_NONE ? Content::NoText : Content::Pending);
        }
        if (event.owner == XCB_WINDOW_NONE) {
            fetch.reset();
        } else {
            start_fetch(current);
        }
    }

    // Goes round the four properties, starting with the second: 1, 2, 3, 0, 1. A late answer could
    // be confused with the current one only after a full round.
    xcb_atom_t next_answer_property() {
        next_answer = (next_answer + 1) % kAnswerProperties;
        return atoms[kAnswer0 + next_answer];
    }

    // Replaces a fetch still running; its answer will name another property and be thrown away by
    // `on_answer`. The target list comes first, and the plan is built from it.
    void start_fetch(uint32_t for_sequence) {
        fetch.emplace(Fetch{});
        fetch->sequence = for_sequence;
        fetch->time = last_change_time;
        fetch->limit = kTargetsReadLimit;
        request(atoms[kTargets]);
    }

    // Asks for the next target of the plan, or ends with no content when none is left.
    void next_target() {
        if (fetch->plan.empty()) {
            if (fetch->picture) {
                finish_held(std::move(*fetch->picture));  // no text beside it
                return;
            }
            finish_fetch(Content::NoText);
            return;
        }
        const xcb_atom_t target = fetch->plan.front();
        // Taken off before the request goes out, so a refusal or an unusable answer moves on to
        // the next target just by calling `next_target` again.
        fetch->plan.erase(fetch->plan.begin());
        // Traces of the previous answer are cleared, while the sequence number, the time and a
        // picture already read stay.
        fetch->incremental = false;
        fetch->type = XCB_ATOM_NONE;
        fetch->data.clear();
        fetch->limit = target == atoms[kImagePng]   ? kPngReadLimit
                       : target == atoms[kImageBmp] ? kBmpReadLimit
                                                    : kClipboardReadLimit;
        request(target);
    }

    // Files first, then a picture (a BMP only from an owner without PNG), then text; without a
    // picture the text forms are asked for even when the owner does not list them, as some
    // owners list nothing.
    void plan_from_targets(std::span<const xcb_atom_t> offered) {
        const auto has = [&](AtomIndex index) {
            return std::find(offered.begin(), offered.end(), atoms[index]) != offered.end();
        };
        // An owner listing PNG and UTF8_STRING gets the plan PNG, UTF8_STRING; an empty list gives
        // UTF8_STRING, then STRING. UTF-8 goes before STRING because the latter holds Latin-1
        // only.
        fetch->plan.clear();
        if (has(kUriList)) {
            fetch->plan.push_back(atoms[kUriList]);
        }
        const bool picture = has(kImagePng) || has(kImageBmp);
        if (has(kImagePng)) {
            fetch->plan.push_back(atoms[kImagePng]);
        } else if (has(kImageBmp)) {
            fetch->plan.push_back(atoms[kImageBmp]);
        }
        // Beside a picture only the text forms the owner lists: the picture must not wait for
        // an owner that never answers a form it does not have.
        if (!picture || has(kUtf8String)) {
            fetch->plan.push_back(atoms[kUtf8String]);
        }
        if (!picture ||
            std::find(offered.begin(), offered.end(), XCB_ATOM_STRING) != offered.end()) {
            fetch->plan.push_back(XCB_ATOM_STRING);
        }
    }

    // Asks the owner to convert the clipboard to `target`.
    void request(xcb_atom_t target) {
        fetch->target = target;
        fetch->property = next_answer_property();
        fetch->deadline = Clock::now() + owner_wait;
        // An old value under this name must be gone before the owner answers, or it could be read
        // as the answer.
        xcb_delete_property(c(), window, fetch->property);
        xcb_convert_selection(c(), window, atoms[kClipboard], target, fetch->property, fetch->time);
    }

    // Ends the fetch with a result that has neither picture nor files.
    void finish_fetch(Content state, std::string text = {}) {
        Held held;
        held.kind = state;
        held.text = std::move(text);
        finish_held(std::move(held));
    }

    // `held` comes by value because the caller may move it out of `fetch`, which is destroyed
    // here. The sequence number is saved first for the same reason.
    void finish_held(Held held) {
        const uint32_t for_sequence = fetch->sequence;
        fetch.reset();
        std::lock_guard lock(mutex);
        // A change since the request was made has asked again (or is our own write).
        if (for_sequence == sequence.load(std::memory_order_relaxed) &&
            content == Content::Pending) {
            set_held_locked(std::move(held));
        }
    }

    // The whole answer for the current target is in.
    void finish_data() {
        // What was asked for decides how the bytes are read. An answer with nothing usable in it
        // falls through to the next target of the plan.
        if (fetch->target == atoms[kUriList]) {
            auto files = parse_uri_list(fetch->data);
            // A list without files in it is no file list for us; the picture or text the owner
            // also has may still do.
            if (files.empty()) {
                next_target();
                return;
            }
            finish_held(Held{Content::Files, {}, {}, std::move(files)});
            return;
        }
        const bool png = fetch->target == atoms[kImagePng];
        if (png || fetch->target == atoms[kImageBmp]) {
            if (fetch->data.empty()) {
                next_target();
                return;
            }
            // The text beside the picture is read as well: a picture that does not decode
            // leaves the clipboard's text to be sent in its place.
            Held picture;
            // Reading stops one byte past the limit, so a size above the limit is enough to tell;
            // the bytes themselves are then not kept.
            if (fetch->data.size() > (png ? kMaxPngBytes : kMaxBmpBytes)) {
                picture.kind = png ? Content::PngTooLarge : Content::BmpTooLarge;
            } else {
                picture.kind = png ? Content::Png : Content::Bmp;
                const auto* bytes = reinterpret_cast<const uint8_t*>(fetch->data.data());
                picture.png.assign(bytes, bytes + fetch->data.size());
            }
            fetch->data.clear();
            // Parked here while the rest of the plan, now just text forms, is asked for.
            // `next_target` delivers the picture alone when none of them gives anything.
            fetch->picture = std::move(picture);
            next_target();
            return;
        }
        // The type of the answer decides, not the target asked for, as an owner may reply in
        // another type than requested.
        std::string text = fetch->type == XCB_ATOM_STRING ? latin1_to_utf8(fetch->data)
                                                          : to_valid_utf8(fetch->data);
        if (fetch->picture) {
            Held picture = std::move(*fetch->picture);
            picture.text = std::move(text);
            picture.text_beside = true;
            finish_held(std::move(picture));
            return;
        }
        finish_fetch(Content::Text, std::move(text));
    }

    // Reads what the owner put in our property (and deletes it, which asks an INCR owner
    // for the next piece); false when the display gave nothing.
    bool take_property(xcb_atom_t property, xcb_get_property_reply_t** out) {
        // The `min` keeps the unsigned subtraction from wrapping when the data has reached the
        // limit.
        const size_t room = fetch->limit - std::min(fetch->limit, fetch->data.size());
        // The length is asked for in units of 4 bytes and rounded up: room for 5 bytes asks for 2
        // units, or 8 bytes. `append_piece` cuts off the surplus.
        const auto words = static_cast<uint32_t>(room / 4 + 1);
        // The display deletes the property by itself only when the reply reaches its end, hence
        // the explicit deletion below. The caller must free the reply it is given.
        auto* reply = xcb_get_property_reply(
            c(), xcb_get_property(c(), 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
            nullptr);
        if (reply == nullptr) {
            return false;
        }
        if (reply->bytes_after != 0) {
            // More than we keep: the rest is dropped, and the property must go all the same.
            xcb_delete_property(c(), window, property);
        }
        *out = reply;
        return true;
    }

    void append_piece(const xcb_get_property_reply_t& reply) {
        // Text and pictures come in items of 8 bits; anything else adds nothing.
        if (reply.format != 8) {
            return;
        }
        const auto length = static_cast<size_t>(xcb_get_property_value_length(&reply));
        const size_t room = fetch->limit - std::min(fetch->limit, fetch->data.size());
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(&reply));
        // At the limit nothing more is added, but an INCR transfer still runs on to its end, so
        // the owner is not left waiting.
        fetch->data.append(bytes, std::min(length, room));
    }

    void on_answer(const xcb_selection_notify_event_t& event) {
        // An answer is known by the property it names (a fresh one for every request); a
        // refusal names none, so it is known by its target and the request's time.
        const bool ours = fetch && !fetch->incremental && event.requestor == window &&
                          event.selection == atoms[kClipboard] &&
                          (event.property == XCB_ATOM_NONE
                               ? event.target == fetch->target && event.time == fetch->time
                               : event.property == fetch->property);
        if (!ours) {
            // The late answer to a request we gave up.
            if (event.property != XCB_ATOM_NONE && event.requestor == window) {
                // Nobody will read that answer any more, and its data would otherwise stay on our
                // window.
                xcb_delete_property(c(), window, event.property);
            }
            return;
        }
        const bool targets = fetch->target == atoms[kTargets];
        if (event.property == XCB_ATOM_NONE) {
            // Refused: no owner any more, or not in this form.
            if (targets) {
                // An empty list still plans the two text forms, for owners that offer text but do
                // not answer TARGETS.
                plan_from_targets({});
            }
            next_target();
            return;
        }
        xcb_get_property_reply_t* raw = nullptr;
        if (!take_property(fetch->property, &raw)) {
            finish_fetch(Content::Failed);
            return;
        }
        XcbReply<xcb_get_property_reply_t> reply(raw);
        if (targets) {
            // A list in INCR pieces or of another form is not one we take.
            const bool atoms_list = reply->format == 32 && reply->type == XCB_ATOM_ATOM;
            const auto* offered =
                static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
            // The length is in bytes and an atom takes 4, so 20 bytes are 5 atoms. A count of 0
            // means the pointer is not followed.
            const auto count =
                atoms_list ? static_cast<size_t>(xcb_get_property_value_length(reply.get())) / 4
                           : 0;
            plan_from_targets(std::span(offered, count));
            next_target();
            return;
        }
        if (reply->type == atoms[kIncr]) {
            // Deleting the property told the owner to send the first piece. Its announced size
            // (at least the whole) is room made once rather than piece by piece.
            if (reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
                uint32_t size = 0;
                std::memcpy(&size, xcb_get_property_value(reply.get()), sizeof size);
                // The announced size is the owner's word, so the room made never exceeds our own
                // limit. `type` stays unset for the first piece to fill.
                fetch->data.reserve(std::min<size_t>(size, fetch->limit));
            }
            fetch->incremental = true;
            fetch->deadline = Clock::now() + owner_wait;
            return;
        }
        // Not byte data, or no property at all: this form is of no use, the next may be.
        if (reply->format != 8 || reply->type == XCB_ATOM_NONE) {
            next_target();
            return;
        }
        fetch->type = reply->type;
        append_piece(*reply);
        finish_data();
    }

    // Drives both directions of INCR: a new value on our window is a piece for us, a deletion on a
    // requestor's window asks for our next piece.
    void on_property(const xcb_property_notify_event_t& event) {
        if (event.state == XCB_PROPERTY_NEW_VALUE) {
            // Setting the announcement or a plain answer raises this event too, ahead of the
            // owner's notice. `incremental` is still false then, so the event is passed over and
            // `on_answer` reads the value.
            if (fetch && fetch->incremental && event.window == window &&
                event.atom == fetch->property) {
                take_piece();
            }
            return;
        }
        // A requestor took a piece of a reply of ours: the next one, or the empty end.
        auto out = std::find_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) {
            return o.requestor == event.window && o.property == event.atom;
        });
        if (out == outgoing.end()) {
            return;
        }
        // With pieces of 100 bytes, 250 bytes go out as 100, 100, 50 and then 0. The first goes
        // when the requestor deletes the announcement, and the empty one marks the end.
        const size_t count = std::min(piece, out->data->size() - out->offset);
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, out->requestor, out->property, out->type, 8,
                            static_cast<uint32_t>(count), out->data->data() + out->offset);
        if (count == 0) {
            const xcb_window_t requestor = out->requestor;
            outgoing.erase(out);
            // The requestor's window is watched until its last transfer is done. Our own window
            // keeps its mask, because our fetches depend on it.
            const bool more = std::any_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) {
                return o.requestor == requestor;
            });
            if (requestor != window && !more) {
                const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
                xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &none);
            }
            return;
        }
        out->offset += count;
        // The time limit applies to each piece, so a long transfer lasts as long as the requestor
        // keeps taking them.
        out->deadline = Clock::now() + options.longest_wait;
    }

    void take_piece() {
        xcb_get_property_reply_t* raw = nullptr;
        if (!take_property(fetch->property, &raw)) {
            finish_fetch(Content::Failed);
            return;
        }
        XcbReply<xcb_get_property_reply_t> reply(raw);
        // Kept from the first piece, for `finish_data` to choose the decoding.
        if (fetch->type == XCB_ATOM_NONE) {
            fetch->type = reply->type;
        }
        // An empty piece is the owner's end mark; all before it is now complete.
        if (xcb_get_property_value_length(reply.get()) == 0) {
            finish_data();
            return;
        }
        append_piece(*reply);
        fetch->deadline = Clock::now() + owner_wait;
    }

    // Each request gets a notice back. Its property stays NONE, which means refused, unless a
    // branch below has stored an answer.
    void serve_request(const xcb_selection_request_event_t& request_event) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request_event.time;
        notify.requestor = request_event.requestor;
        notify.selection = request_event.selection;
        notify.target = request_event.target;
        notify.property = XCB_ATOM_NONE;
        // Clients older than the conventions name no property: the target's name serves.
        const xcb_atom_t property =
            request_event.property == XCB_ATOM_NONE ? request_event.target : request_event.property;
        const xcb_atom_t target = request_event.target;
        if (request_event.selection == atoms[kClipboard] && owned) {
            // Files are offered as text too: their paths, one a line.
            const bool has_text = owned->kind == Content::Text || owned->kind == Content::Files;
            const std::string& text =
                owned->kind == Content::Files ? owned_files_text : owned->text;
            // The list must agree with the branches below: a form named here but not answered
            // would make requestors ask in vain.
            std::vector<xcb_atom_t> offered = {atoms[kTargets], atoms[kTimestamp]};
            if (owned->kind == Content::Files) {
                offered.insert(offered.end(), {atoms[kUriList], atoms[kGnomeCopiedFiles]});
            }
            if (owned->kind == Content::Png) {
                offered.push_back(atoms[kImagePng]);
            }
            if (has_text) {
                offered.insert(offered.end(), {atoms[kUtf8String], atoms[kText],
                                               atoms[kTextPlainUtf8], XCB_ATOM_STRING});
            }
            if (target == atoms[kTargets]) {
                xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request_event.requestor, property,
                                    XCB_ATOM_ATOM, 32, static_cast<uint32_t>(offered.size()),
                                    offered.data());
                notify.property = property;
            } else if (target == atoms[kTimestamp]) {
                // Tells the requestor since when we have owned the selection.
                xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request_event.requestor, property,
                                    XCB_ATOM_INTEGER, 32, 1, &owned_time);
                notify.property = property;
            } else if (owned->kind == Content::Files && target == atoms[kUriList]) {
                send_data(request_event.requestor, property, target, make_uri_list(owned->files));
                notify.property = property;
            } else if (owned->kind == Content::Files && target == atoms[kGnomeCopiedFiles]) {
                send_data(request_event.requestor, property, target,
                          make_gnome_copied_files(owned->files));
                notify.property = property;
            } else if (owned->kind == Content::Png && target == atoms[kImagePng]) {
                send_data(request_event.requestor, property, target, owned_png);
                notify.property = property;
            } else if (has_text && (target == atoms[kUtf8String] || target == atoms[kText])) {
                // TEXT leaves the encoding to the owner, so the reply is typed as UTF8_STRING,
                // what it really is.
                send_data(request_event.requestor, property, atoms[kUtf8String], text);
                notify.property = property;
            } else if (has_text && target == atoms[kTextPlainUtf8]) {
                send_data(request_event.requestor, property, target, text);
                notify.property = property;
            } else if (has_text && target == XCB_ATOM_STRING) {
                // STRING means Latin-1, so characters outside it are lost in this form.
                send_data(request_event.requestor, property, XCB_ATOM_STRING, utf8_to_latin1(text));
                notify.property = property;
            }
        }
        // Goes out after the property was set, on the same connection, so the data or the INCR
        // announcement is in place when the requestor hears of it.
        xcb_send_event(c(), 0, request_event.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    // One property when it fits in a request; otherwise the INCR announcement, and the
    // pieces follow as the requestor deletes each one.
    void send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string data) {
        send_data(requestor, property, type, std::make_shared<const std::string>(std::move(data)));
    }

    void send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                   std::shared_ptr<const std::string> data) {
        // A transfer of exactly `piece` bytes still goes out whole.
        if (data->size() <= piece) {
            xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<uint32_t>(data->size()), data->data());
            return;
        }
        // A new request into the same property replaces an unfinished transfer; with both in the
        // list, `on_property` would find the older one and send its pieces.
        std::erase_if(outgoing, [&](const Outgoing& o) {
            return o.requestor == requestor && o.property == property;
        });
        // Must precede the announcement: the requestor starts the transfer by deleting it, and
        // that deletion would go unnoticed if the window were not yet watched.
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &events);
        const auto size = static_cast<uint32_t>(data->size());
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, atoms[kIncr], 32, 1,
                            &size);
        // Nothing of the data is sent yet, so the offset is 0; `on_property` sends the pieces.
        outgoing.push_back(Outgoing{requestor, property, type, std::move(data), 0,
                                    Clock::now() + options.longest_wait});
    }

    // Does not change after construction, so callers and the thread read it without the lock.
    const X11ClipboardOptions options;
    int wake_fd = -1;

    // Shared with callers, under `mutex`.
    mutable std::mutex mutex;
    // Signals changes of both `content` and `connected`; waiters must test the one they need.
    std::condition_variable content_changed;
    // Starts at 1, so even before the first connection callers do not see 0.
    std::atomic<uint32_t> sequence{1};
    // The callers' view of `connection`, which belongs to the thread and must not be touched from
    // outside.
    bool connected = false;
    bool stop = false;
    // What the clipboard holds at the current sequence number.
    Content content = Content::Pending;
    std::string content_text;
    std::vector<uint8_t> content_png;
    bool content_text_beside = false;
    std::vector<std::filesystem::path> content_files;
    Clock::time_point pending_since = Clock::now();
    // The latest content to own, for the thread.
    std::optional<Held> to_own;
    // A look found a failed read: ask the owner again.
    bool refetch = false;

    // The thread's own.
    XcbConnectionPtr connection;
    xcb_window_t window = XCB_WINDOW_NONE;
    // Filled anew on each connection, since atom numbers are given out by the display's server.
    std::array<xcb_atom_t, kAtomCount> atoms{};
    uint8_t xfixes_event = 0;
    // The most bytes put into one property at once; longer data goes by INCR.
    size_t piece = 0;
    bool logged_failure = false;
    // What we answer requests from; empty while another program has the selection. It may lag
    // behind the cache until the thread has picked up a write.
    std::optional<Held> owned;
    std::string owned_files_text;
    std::shared_ptr<const std::string> owned_png;
    xcb_timestamp_t owned_time = XCB_CURRENT_TIME;
    xcb_timestamp_t last_change_time = XCB_CURRENT_TIME;
    // At most one fetch runs at a time.
    std::optional<Fetch> fetch;
    // How long the owner may take now (see `longest_wait`).
    std::chrono::milliseconds owner_wait = options.owner_timeout;
    size_t next_answer = 0;
    std::vector<Outgoing> outgoing;

    std::thread thread;
};

// Returns before the display is reached, as the thread connects in the background. Until then
// reads find nothing and writes fail; `wait_connected` waits for that moment.
X11Clipboard::X11Clipboard(X11ClipboardOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where `Impl` is complete, as `unique_ptr` needs to destroy it.
X11Clipboard::~X11Clipboard() = default;

// Takes no lock, so it can be polled cheaply to see whether the clipboard has changed.
uint32_t X11Clipboard::sequence_number() const {
    return impl_->sequence.load(std::memory_order_acquire);
}

ClipboardText X11Clipboard::read_text() {
    return impl_->read_text();
}

Result<uint32_t> X11Clipboard::write_text(std::string text) {
    return impl_->write(Impl::Held{Impl::Content::Text, std::move(text), {}, {}});
}

ClipboardRead X11Clipboard::read() {
    return impl_->read();
}

// The bytes are offered as image/png as they are, without a look at their contents or size.
Result<uint32_t> X11Clipboard::write_png(std::vector<uint8_t> png) {
    return impl_->write(Impl::Held{Impl::Content::Png, {}, std::move(png), {}});
}

Result<uint32_t> X11Clipboard::write_files(std::vector<std::filesystem::path> files) {
    return impl_->write(Impl::Held{Impl::Content::Files, {}, {}, std::move(files)});
}

// True at once when connected, false when `limit` runs out. The connection may be lost again right
// after the return.
bool X11Clipboard::wait_connected(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->content_changed.wait_for(lock, limit, [&] { return impl_->connected; });
}

SystemClipboard& system_clipboard() {
    // Never destroyed: sessions may still look at it while the process ends.
    static auto* clipboard = new X11Clipboard();
    return *clipboard;
}

}  // namespace quorvane::os
