// The X11 clipboard service on a real X server: two services (two programs) on one display
// pass texts both ways, large ones in INCR pieces, and a plain X client sees what any
// program expects of a clipboard owner.
#include "os/x11/clipboard_x11.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop/clipboard/rich_content.h"
#include "desktop/clipboard/text_clipboard.h"
#include "os/x11/x_connection.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/x11/x_selection_owner.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, at most a generous 120 s; gives whether it held.
bool eventually(const std::function<bool()>& done) {
    return quorvane::test::eventually(done, 120s);
}

// Makes one look and does not wait. Another service's copy arrives over the display with a delay,
// so callers wrap this in `eventually`; a direct call suits the service that has just written the
// text itself.
bool reads(X11Clipboard& clipboard, const std::string& text) {
    const ClipboardText look = clipboard.read_text();
    return look.state == ClipboardText::State::Text && look.text == text;
}

// Whole lines are added until the limit is reached, then the text is cut to 262,142 bytes and the
// last letter brings it to 262,144. A line is 115 bytes, so the cut leaves 2279 lines and 57 bytes
// of the next, which ends between two Cyrillic letters. Changing the sentence may move the cut
// into the middle of a letter and make the text invalid UTF-8.
std::string big_text() {
    std::string text;
    while (text.size() < clipboard::kTextClipboardLimit) {
        text += "Съешь же ещё этих мягких французских булок, да выпей чаю. 0123456789\n";
    }
    text.resize(clipboard::kTextClipboardLimit - 2);
    return text + "ё";  // exactly 262,144 bytes, ending in a two-byte letter
}

// A plain X client of its own, as another program on the display would be.
class PlainClient {
  public:
    // A failed connection leaves `connection_` null, and the other methods use it unchecked. A
    // test must therefore see that `c()` is not null before it calls them.
    explicit PlainClient(const std::string& display) {
        int screen_number = 0;
        auto made = connect_x_display(display, &screen_number);
        if (!made) {
            return;
        }
        connection_ = std::move(*made);
        window_ = xcb_generate_id(c());
        const xcb_screen_t* screen = x_screen(c(), screen_number);
        // Selections are owned and requested by a window, so the client needs one even though it
        // shows nothing. An input-only window that is never mapped is enough, since it can still
        // carry the property the answer is put in.
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(c());
    }
    xcb_connection_t* c() const { return connection_.get(); }

    // The zero asks the server to create the atom when it does not exist yet. A target that nobody
    // has offered, such as image/png, thus still gets a real atom, and a refusal comes from the
    // clipboard's owner.
    xcb_atom_t atom(std::string_view name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c(), xcb_intern_atom(c(), 0, static_cast<uint16_t>(name.size()), name.data()),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // Takes the clipboard and never answers for it.
    void own_and_stay_silent() {
        // Requests for the text reach this client as events that nothing here reads, so the asking
        // side gets neither an answer nor a refusal. The ownership lasts until the connection
        // closes and the server destroys the window.
        xcb_set_selection_owner(c(), window_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
        xcb_flush(c());
    }

    // Asks the clipboard's owner for `target`; the answer's type and bytes, or nothing when
    // refused or unanswered within 5 s.
    std::optional<std::pair<xcb_atom_t, std::string>> convert(std::string_view target) {
        const xcb_atom_t property = atom("PLAIN_CLIENT_ANSWER");
        xcb_convert_selection(c(), window_, atom("CLIPBOARD"), atom(target), property,
                              XCB_CURRENT_TIME);
        // Requests sit in xcb's output buffer until flushed. Without this the loop below could
        // wait for an answer to a request that has not left the process.
        xcb_flush(c());
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(c()));
            if (!event) {
                // `xcb_poll_for_event` returns at once when there is no event, so the wait is on
                // the socket, in steps of at most 50 ms that let the loop check its deadline
                // again.
                pollfd wait{xcb_get_file_descriptor(c()), POLLIN, 0};
                ::poll(&wait, 1, 50);
                continue;
            }
            // The top bit marks an event sent by another client with SendEvent, which is how a
            // selection's owner delivers its answer. Compared without the mask, the answer would
            // not match and would be skipped as an unrelated event.
            if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) {
                continue;
            }
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
            // An owner refuses a target by answering with no property, so a refusal is known at
            // once and does not use up the deadline.
            if (notify->property == XCB_ATOM_NONE) {
                return std::nullopt;
            }
            // The property is deleted as it is read, so the next `convert` under the same name
            // cannot pick up this answer. The length is counted in units of four bytes: 1 << 20 of
            // them allow 4 MiB.
            XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                c(),
                xcb_get_property(c(), 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                nullptr));
            if (!reply) {
                return std::nullopt;
            }
            const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
            // The value's length in bytes, whatever its format.
            const auto length = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
            return std::pair(reply->type, std::string(bytes, length));
        }
        return std::nullopt;
    }

  private:
    XcbConnectionPtr connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

// googletest builds a new fixture for each test, and the X server is its member, so a test starts
// with an empty clipboard and shares no display with the others. Services made inside a test body
// are destroyed before the server goes.
class X11ClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
    }
    // With `max_piece` at 0 the large-text test expects one whole reply; a small value makes the
    // owner split its data, so that pieces are tested without needing data too large for one X
    // request.
    X11ClipboardOptions on_display(size_t max_piece = 0) const {
        X11ClipboardOptions options;
        options.display = xvfb.display();
        options.max_piece = max_piece;
        return options;
    }
    test::Xvfb xvfb{320, 240};
};

TEST_F(X11ClipboardTest, EmptyClipboardReadsAsNoText) {
    X11Clipboard clipboard(on_display());
    ASSERT_TRUE(clipboard.wait_connected(120s));
    // Zero is what a fresh `TextClipboard` holds in `last_sequence`, meaning nothing has been
    // looked at. A connected service must give another number even for an empty clipboard, or the
    // first poll would take it as already seen.
    EXPECT_NE(clipboard.sequence_number(), 0u);
    EXPECT_TRUE(
        eventually([&] { return clipboard.read_text().state == ClipboardText::State::NoText; }));
}

TEST_F(X11ClipboardTest, TextWrittenByOneProgramIsReadByAnother) {
    X11Clipboard first(on_display());
    X11Clipboard second(on_display());
    ASSERT_TRUE(first.wait_connected(120s));
    ASSERT_TRUE(second.wait_connected(120s));
    const std::string text = "Привет, мир — ёЁ\tтабуляция\nи строка";
    // Taken before the write, because the second service learns of the new owner in its own time.
    // A number read after the write might already include the change, and the wait for a different
    // one would run out.
    const uint32_t before = second.sequence_number();
    auto written = first.write_text(text);
    ASSERT_TRUE(written) << written.error().full();
    // The writer's number is already the one returned when `write_text` comes back, so a caller
    // can store it and recognise its own write at the next poll.
    EXPECT_EQ(first.sequence_number(), *written);
    EXPECT_TRUE(reads(first, text));
    EXPECT_TRUE(eventually([&] { return second.sequence_number() != before; }));
    EXPECT_TRUE(eventually([&] { return reads(second, text); }));

    // And back: the second takes the clipboard over.
    ASSERT_TRUE(second.write_text("ответ"));
    EXPECT_TRUE(eventually([&] { return reads(first, "ответ"); }));
}

TEST_F(X11ClipboardTest, LargestTextGoesWholeInOneReplyOrInPieces) {
    const std::string text = big_text();
    ASSERT_EQ(text.size(), clipboard::kTextClipboardLimit);
    // At 4096 bytes a piece, the 262,144 bytes need at least 64 pieces. The reader keeps its
    // default options in both rounds, so it must cope with either form of answer.
    for (const size_t piece : {size_t{0}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        X11Clipboard owner(on_display(piece));
        X11Clipboard reader(on_display());
        ASSERT_TRUE(owner.wait_connected(120s));
        ASSERT_TRUE(reader.wait_connected(120s));
        ASSERT_TRUE(owner.write_text(text));
        EXPECT_TRUE(eventually([&] { return reads(reader, text); }));
    }
}

TEST_F(X11ClipboardTest, OwnWriteIsNotSentBackButAnotherProgramsTextIs) {
    X11Clipboard ours(on_display());
    X11Clipboard theirs(on_display());
    ASSERT_TRUE(ours.wait_connected(120s));
    ASSERT_TRUE(theirs.wait_connected(120s));
    clipboard::TextClipboard state;
    // The first poll takes in what is there (nothing) once it can be read.
    EXPECT_TRUE(eventually([&] {
        (void)clipboard::poll_text_clipboard(state, ours);
        // `last_sequence` follows the clipboard's number only after a look that succeeded.
        // Starting from a caught-up state makes sure that the silence checked below comes from
        // recognising the peer's text, not from a clipboard that could not be read yet.
        return state.last_sequence == ours.sequence_number();
    }));

    clipboard::set_text_clipboard(state, ours, "с той стороны");
    EXPECT_EQ(state.pending_text, std::nullopt);
    EXPECT_TRUE(eventually([&] { return reads(theirs, "с той стороны"); }));
    // Twenty polls 10 ms apart leave about 200 ms for a late change event to turn up and wrongly
    // send the text back.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(clipboard::poll_text_clipboard(state, ours), std::nullopt);
        std::this_thread::sleep_for(10ms);
    }
    // Another program puts the same text back: still nothing to send.
    const uint32_t before = ours.sequence_number();
    // The new owner changes the sequence number, so the number alone cannot hold the text back
    // here; it has to be compared with the text remembered from the peer.
    ASSERT_TRUE(theirs.write_text("с той стороны"));
    EXPECT_TRUE(eventually([&] { return ours.sequence_number() != before; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(clipboard::poll_text_clipboard(state, ours), std::nullopt);
        std::this_thread::sleep_for(10ms);
    }
    // A new text from that program is sent.
    ASSERT_TRUE(theirs.write_text("новое"));
    std::optional<std::string> sent;
    EXPECT_TRUE(eventually([&] {
        // A poll hands a new text over once, so the result is kept in `sent`. Asking again after
        // the wait would give nothing.
        sent = clipboard::poll_text_clipboard(state, ours);
        return sent.has_value();
    }));
    EXPECT_EQ(sent, "новое");
}

TEST_F(X11ClipboardTest, PlainClientSeesTargetsUtf8AndLatin1) {
    X11Clipboard owner(on_display());
    ASSERT_TRUE(owner.wait_connected(120s));
    ASSERT_TRUE(owner.write_text("Grüße, мир"));
    PlainClient client(xvfb.display());
    ASSERT_NE(client.c(), nullptr);
    std::optional<std::pair<xcb_atom_t, std::string>> targets;
    ASSERT_TRUE(eventually([&] {
        targets = client.convert("TARGETS");
        return targets.has_value();
    }));
    EXPECT_EQ(targets->first, XCB_ATOM_ATOM);
    // The answer to TARGETS is a plain array of 32-bit atoms, so its byte length divided by four
    // is their number. The bytes are copied out because a string's storage need not be aligned for
    // atoms.
    std::vector<xcb_atom_t> offered(targets->second.size() / sizeof(xcb_atom_t));
    std::memcpy(offered.data(), targets->second.data(), offered.size() * sizeof(xcb_atom_t));
    for (const auto* name : {"UTF8_STRING", "STRING", "TEXT", "TARGETS"}) {
        EXPECT_NE(std::find(offered.begin(), offered.end(), client.atom(name)), offered.end())
            << name;
    }
    auto utf8 = client.convert("UTF8_STRING");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->first, client.atom("UTF8_STRING"));
    EXPECT_EQ(utf8->second, "Grüße, мир");
    auto latin1 = client.convert("STRING");
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->first, XCB_ATOM_STRING);
    // STRING is Latin-1: ü becomes FC, ß becomes DF, and each of the three Cyrillic letters, which
    // Latin-1 lacks, becomes one question mark. The literal is split after DF because the
    // following "e" is a hex digit and would be read as part of the escape.
    EXPECT_EQ(latin1->second,
              "Gr\xFC\xDF"
              "e, ???");
    EXPECT_EQ(client.convert("image/png"), std::nullopt);
}

TEST_F(X11ClipboardTest, SilentOwnerNeverBlocksALookAndItsEndEmptiesTheClipboard) {
    X11ClipboardOptions options = on_display();
    options.owner_timeout = 200ms;
    X11Clipboard clipboard(options);
    ASSERT_TRUE(clipboard.wait_connected(120s));
    // Held by pointer so that the test can end this program half-way, while the service under test
    // goes on running.
    auto client = std::make_unique<PlainClient>(xvfb.display());
    ASSERT_NE(client->c(), nullptr);
    const uint32_t before = clipboard.sequence_number();
    client->own_and_stay_silent();
    ASSERT_TRUE(eventually([&] { return clipboard.sequence_number() != before; }));
    clipboard::TextClipboard state;
    // Ten rounds with 50 ms pauses take at least 500 ms, well past the 200 ms allowance. The looks
    // thus cover both the time while the request is waiting and the time after it has run out, and
    // both must read as unreadable, not as empty.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(clipboard.read_text().state, ClipboardText::State::Unreadable);
        EXPECT_EQ(clipboard::poll_text_clipboard(state, clipboard), std::nullopt);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state.last_sequence, 0u);  // looked at again at every poll
    // Closing the connection makes the X server drop the ownership. With no owner left the state
    // has to change from unreadable to no text.
    client.reset();
    EXPECT_TRUE(
        eventually([&] { return clipboard.read_text().state == ClipboardText::State::NoText; }));
}

// An owner that answers later than the reader first allows is not given up on for good: each
// read that runs out of time allows the next twice as long, so a slow machine's answer is read.
TEST_F(X11ClipboardTest, AnOwnerSlowerThanTheFirstAllowanceIsReadInTheEnd) {
    X11ClipboardOptions options = on_display();
    // The owner takes 500 ms to answer, so allowances of 200 and 400 ms run out and the third, 800
    // ms, is long enough.
    options.owner_timeout = 200ms;
    X11Clipboard reader(options);
    ASSERT_TRUE(reader.wait_connected(120s));
    const std::string text = "не спеша";
    auto owner = test::XSelectionOwner::own(
        xvfb.display(), {{"UTF8_STRING", std::vector<uint8_t>(text.begin(), text.end())}}, 500ms);
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(eventually([&] { return reads(reader, text); }));
}

bool reads_png(X11Clipboard& clipboard, const std::vector<uint8_t>& png) {
    const ClipboardRead look = clipboard.read();
    return look.state == ClipboardRead::State::Png && look.bytes == png;
}

bool reads_files(X11Clipboard& clipboard, const std::vector<std::filesystem::path>& files) {
    const ClipboardRead look = clipboard.read();
    return look.state == ClipboardRead::State::Files && look.files == files;
}

TEST_F(X11ClipboardTest, PicturesAndFilesPassBetweenProgramsWholeOrInPieces) {
    // Not a real picture: the clipboard passes bytes, checking them is the caller's job.
    std::vector<uint8_t> png(300 * 1024);
    for (size_t i = 0; i < png.size(); ++i) {
        // The second term keeps pieces distinguishable. i * 7 alone repeats every 256 bytes, so
        // all 4096-byte pieces would be identical and a swapped or doubled one could go unnoticed;
        // i / 251 grows by about 16 from one piece to the next.
        png[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    // Blanks, Cyrillic letters and the characters %, # and ? have a meaning or no place in a file
    // URI, so they must be escaped by the owner and restored by the reader to compare equal.
    const std::vector<std::filesystem::path> files = {"/tmp/папка с пробелом",
                                                      "/home/u/100% #1?.txt", "/a"};
    for (const size_t piece : {size_t{0}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        X11Clipboard owner(on_display(piece));
        X11Clipboard reader(on_display());
        ASSERT_TRUE(owner.wait_connected(120s));
        ASSERT_TRUE(reader.wait_connected(120s));
        ASSERT_TRUE(owner.write_png(png));
        EXPECT_TRUE(reads_png(owner, png));
        EXPECT_TRUE(eventually([&] { return reads_png(reader, png); }));
        EXPECT_EQ(reader.read_text().state, ClipboardText::State::NoText);

        ASSERT_TRUE(owner.write_files(files));
        EXPECT_TRUE(eventually([&] { return reads_files(reader, files); }));
        // And back: text replaces the files.
        ASSERT_TRUE(reader.write_text("текст"));
        EXPECT_TRUE(eventually([&] {
            const ClipboardRead look = owner.read();
            return look.state == ClipboardRead::State::Text && look.text == "текст";
        }));
    }
}

// A picture over 32 MiB on the display is read only as far as it takes to tell, and is refused
// with the limit's text instead of being passed over for the text beside it.
TEST_F(X11ClipboardTest, PictureOver32MiBIsRefusedWithItsLimit) {
    X11Clipboard owner(on_display());
    X11Clipboard reader(on_display());
    ASSERT_TRUE(owner.wait_connected(120s));
    ASSERT_TRUE(reader.wait_connected(120s));
    // One MiB over the limit: 34,603,008 bytes against 33,554,432. Only the eight signature bytes
    // below are set, so the data begins like a PNG but holds no picture.
    std::vector<uint8_t> png(33u << 20, 0);  // 33 MiB
    const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::copy(std::begin(signature), std::end(signature), png.begin());
    const uint32_t before = reader.sequence_number();
    ASSERT_TRUE(owner.write_png(std::move(png)));
    ASSERT_TRUE(eventually([&] { return reader.sequence_number() != before; }));
    std::string error;
    EXPECT_TRUE(eventually([&] {
        auto read = clipboard::read_clipboard(reader);
        // A successful read, such as one made before the picture's size is known, clears the text
        // and the wait goes on. The first error of any kind ends it, so a different failure shows
        // up in the comparison below.
        error = read ? "" : read.error().full();
        return !error.empty();
    }));
    EXPECT_EQ(error, "Картинка больше 32 МиБ");
}

TEST_F(X11ClipboardTest, FileManagersSeeFilesAsACopy) {
    X11Clipboard owner(on_display());
    ASSERT_TRUE(owner.wait_connected(120s));
    ASSERT_TRUE(owner.write_files({"/tmp/Ёлка 1", "/tmp/b"}));
    PlainClient client(xvfb.display());
    ASSERT_NE(client.c(), nullptr);
    std::optional<std::pair<xcb_atom_t, std::string>> targets;
    ASSERT_TRUE(eventually([&] {
        targets = client.convert("TARGETS");
        return targets.has_value();
    }));
    std::vector<xcb_atom_t> offered(targets->second.size() / sizeof(xcb_atom_t));
    std::memcpy(offered.data(), targets->second.data(), offered.size() * sizeof(xcb_atom_t));
    for (const auto* name : {"text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"}) {
        EXPECT_NE(std::find(offered.begin(), offered.end(), client.atom(name)), offered.end())
            << name;
    }
    EXPECT_EQ(std::find(offered.begin(), offered.end(), client.atom("image/png")), offered.end());
    auto uris = client.convert("text/uri-list");
    ASSERT_TRUE(uris);
    // In text/uri-list each address ends in CR LF, the last one too. Escapes are made byte by byte
    // from UTF-8, so Ё gives %D0%81 and the blank %20, while the slashes stay.
    EXPECT_EQ(uris->second, "file:///tmp/%D0%81%D0%BB%D0%BA%D0%B0%201\r\nfile:///tmp/b\r\n");
    auto gnome = client.convert("x-special/gnome-copied-files");
    ASSERT_TRUE(gnome);
    // This format differs from the list above: a first line naming the action, then addresses
    // separated by a bare LF with none after the last.
    EXPECT_EQ(gnome->second, "copy\nfile:///tmp/%D0%81%D0%BB%D0%BA%D0%B0%201\nfile:///tmp/b");
    auto text = client.convert("UTF8_STRING");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->second, "/tmp/Ёлка 1\n/tmp/b");
    EXPECT_EQ(client.convert("image/png"), std::nullopt);
}

TEST(X11ClipboardUnreachable, WritesWaitAndLooksFindNothing) {
    X11ClipboardOptions options;
    options.display = ":4095";  // no server there
    X11Clipboard clipboard(options);
    EXPECT_FALSE(clipboard.wait_connected(100ms));
    EXPECT_FALSE(clipboard.write_text("x"));
    // Without a connection the state is unreadable, not empty, so a caller does not conclude that
    // there is no text and looks again later.
    EXPECT_EQ(clipboard.read_text().state, ClipboardText::State::Unreadable);
    clipboard::TextClipboard state;
    clipboard::set_text_clipboard(state, clipboard, "ждёт");
    EXPECT_EQ(state.pending_text, "ждёт");
    // The poll tries the waiting text first, fails, and must keep it; otherwise a text received
    // before the display is reachable would be lost.
    EXPECT_EQ(clipboard::poll_text_clipboard(state, clipboard), std::nullopt);
    EXPECT_EQ(state.pending_text, "ждёт");
}

TEST(X11ClipboardUnreachable, TheWarningNamesTheDisplayOfTheEnvironmentOrThatItIsUnset) {
    auto* log = test::log_capture();
    ASSERT_NE(log, nullptr);
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {":4094", "буфер обмена: нет соединения с дисплеем X «:4094»"},  // no server there
        {std::nullopt, "буфер обмена: нет соединения с дисплеем X: переменная DISPLAY не задана"},
        {"", "буфер обмена: нет соединения с дисплеем X: переменная DISPLAY не задана"},
    };
    for (const auto& [value, warning] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // Set before the service is made, since empty options leave the choice of display to the
        // environment. An unset variable and one set to an empty string must give the same
        // warning.
        test::ScopedEnv display("DISPLAY", value);
        X11Clipboard clipboard(X11ClipboardOptions{});
        EXPECT_FALSE(clipboard.wait_connected(100ms));
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            for (const auto& record : log->take()) {
                // `take` removes what it returns, so the messages are gathered across tries. The
                // line break added to each lets the search below require that the warning ends
                // where expected, and not merely begins a longer message.
                seen += record.message + "\n";
            }
            return seen.find(warning + "\n") != std::string::npos;
        })) << seen;
    }
}

}  // namespace
}  // namespace quorvane::os
