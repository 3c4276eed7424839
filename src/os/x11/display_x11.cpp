/*
 * Lists the monitors of an X display and captures the picture of one of them. Opening a
 * duplication connects, checks the pixel format and starts DAMAGE reports. After that each acquire
 * drains the queued events, looks at the layout, and reads the damaged part of the screen through
 * shared memory, or through the socket when memory cannot be shared. A changed layout or a broken
 * connection marks the duplication as lost for good, and the caller has to open another. Monitor
 * numbers are shared between listing and capture, so a display name can be matched later.
 */
#include "os/x11/display_x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "common/clock.h"
#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

// X error codes the capture treats specially.
constexpr uint8_t kBadMatch = 8;

template <class T>
using Reply = XcbReply<T>;
using Connection = XcbConnectionPtr;

// For error messages only: an empty name stands for the DISPLAY variable, as it does in connect().
std::string shown_display(const std::string& display) {
    if (!display.empty()) {
        return display;
    }
    const char* variable = std::getenv("DISPLAY");
    return variable != nullptr ? variable : "";
}

// The screen points into setup data that belongs to the connection, so the two travel together and
// the pointer must not outlive the connection.
struct Connected {
    Connection connection;
    xcb_screen_t* screen = nullptr;
};

Result<Connected> connect(const std::string& display) {
    int screen_number = 0;
    Connection connection =
        open_x_connection(display.empty() ? nullptr : display.c_str(), &screen_number);
    // xcb hands back a connection object even when connecting failed, so a non-null pointer alone
    // proves nothing.
    if (!connection || xcb_connection_has_error(connection.get()) != 0) {
        return failf("нет связи с X-сервером «{}»", shown_display(display));
    }
    xcb_screen_t* screen = x_screen(connection.get(), screen_number);
    if (screen == nullptr) {
        return failf("у X-сервера «{}» нет экрана {}", shown_display(display), screen_number);
    }
    return Connected{std::move(connection), screen};
}

bool has_extension(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present != 0;
}

// Call only after has_extension() returned true for the same extension: the result is read without
// a null check. Extension event codes are given out by the server, so they have to be asked for on
// each connection.
uint8_t first_event(xcb_connection_t* connection, xcb_extension_t* extension) {
    return xcb_get_extension_data(connection, extension)->first_event;
}

// Monitor requests came with RandR 1.5, so the extension being present is not enough: 1.4 gives
// false, 1.5 and 2.0 give true.
bool has_randr_monitors(xcb_connection_t* connection) {
    if (!has_extension(connection, &xcb_randr_id)) {
        return false;
    }
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    return version && (version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 5));
}

std::string display_name(uint32_t number) {
    return fmt::format("{}{}", kDisplayNamePrefix, number);
}

// Costs one round trip. The name in the reply has no terminating zero, so the string is built from
// its length; a failed request gives an empty string.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) {
        return {};
    }
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// Active RandR monitors (or the whole screen without RandR 1.5), in the server's order.
Result<std::vector<DisplayInfo>> query_displays(xcb_connection_t* c, const xcb_screen_t* screen,
                                                MonitorNumbers& numbers) {
    std::vector<DisplayInfo> displays;
    if (!has_randr_monitors(c)) {
        // Without monitor requests the root window counts as a single monitor, number 1, and
        // `numbers` is left alone.
        displays.push_back({display_name(1),
                            {0, 0, screen->width_in_pixels, screen->height_in_pixels},
                            DisplayRotation::Identity,
                            true,
                            "весь экран"});
        return displays;
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), &error));
    if (!reply) {
        // No reply and no error object means that the connection itself failed; that is reported
        // as code 0.
        uint8_t code = error != nullptr ? error->error_code : 0;
        std::free(error);
        return failf("X-сервер не отдал список мониторов: ошибка X {}", code);
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* monitor = it.data;
        // The first output identifies the monitor where there is one; the name atom serves only
        // for monitors without outputs. `numbers` turns the identity into the number in the
        // display name, which check_layout() later compares.
        MonitorIdentity identity{MonitorIdentity::Kind::Name, monitor->name};
        if (xcb_randr_monitor_info_outputs_length(monitor) > 0) {
            identity = {MonitorIdentity::Kind::Output, *xcb_randr_monitor_info_outputs(monitor)};
        }
        const uint32_t number = numbers.number_of(identity);
        // RandR gives monitors in their on-screen orientation: the pictures
        // arrive already turned.
        DisplayInfo info;
        info.name = display_name(number);
        // Right and bottom are exclusive: a 1920 wide monitor at x 1920 has left 1920 and right
        // 3840.
        info.rect = {monitor->x, monitor->y, monitor->x + int32_t{monitor->width},
                     monitor->y + int32_t{monitor->height}};
        info.attached = monitor->width > 0 && monitor->height > 0;
        info.label = atom_name(c, monitor->name);
        if (info.label.empty()) {
            info.label = info.name;
        }
        displays.push_back(std::move(info));
    }
    return displays;
}

// Screen pictures come as 32-bit little-endian pixels with red, green and blue
// in bits 16-23, 8-15 and 0-7: bytes B, G, R, X in memory.
Status check_pixel_format(xcb_connection_t* connection, const xcb_screen_t* screen) {
    // copy_rows() copies pixels byte for byte without converting them, so any other layout has to
    // be refused before capture starts.
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Stays 0 when the server lists no pixmap format for the root depth, and the check below then
    // fails.
    uint8_t bits_per_pixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            bits_per_pixel = it.data->bits_per_pixel;
        }
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == screen->root_visual) {
                visual = visuals.data;
            }
        }
    }
    // Depth 24 is accepted only when stored in 32 bits; packed 24-bit pixels would break the four
    // bytes per pixel that the buffer sizes and row copies count on.
    bool ok = (screen->root_depth == 24 || screen->root_depth == 32) && bits_per_pixel == 32 &&
              setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual != nullptr &&
              visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
              visual->blue_mask == 0xff;
    if (!ok) {
        return failf("формат экрана X11 не поддерживается: глубина {}, {} бит на точку",
                     screen->root_depth, bits_per_pixel);
    }
    return {};
}

// Edges are half-open, so touching is not overlapping: a rectangle from x 0 with width 1920 does
// not meet a monitor that starts at x 1920. Sums are made in 64 bits so that they cannot overflow.
bool intersects(const xcb_rectangle_t& a, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    return a.x < x + static_cast<int64_t>(width) && x < a.x + int64_t{a.width} &&
           a.y < y + static_cast<int64_t>(height) && y < a.y + int64_t{a.height};
}

// A SysV shared-memory segment the X server writes pictures into.
class ShmSegment {
  public:
    ~ShmSegment() {
        if (address_ != nullptr) {
            shmdt(address_);
        }
    }
    // Creates and attaches a segment of `size` bytes on both sides; false when
    // the server cannot share memory with us (e.g. a remote display).
    bool attach(xcb_connection_t* connection, size_t size) {
        // IPC_PRIVATE makes a new segment each time, and mode 0600 limits access by its owner's
        // user id.
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return false;
        }
        void* address = shmat(id, nullptr, 0);
        // shmat reports failure as -1, not as null. `address_` is still null here, so the
        // destructor has nothing to detach.
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        address_ = static_cast<uint8_t*>(address);
        seg_ = xcb_generate_id(connection);
        // The checked request waits for the server's answer. The removal below must come after it,
        // when the server has already tried to attach by id.
        xcb_generic_error_t* error =
            xcb_request_check(connection, xcb_shm_attach_checked(connection, seg_, id, 0));
        // Marked for removal now: it goes away when both sides detach.
        shmctl(id, IPC_RMID, nullptr);
        if (error != nullptr) {
            std::free(error);
            shmdt(address_);
            // Set back to null so that the destructor does not detach the same address a second
            // time.
            address_ = nullptr;
            return false;
        }
        return true;
    }
    uint32_t seg() const { return seg_; }
    const uint8_t* data() const { return address_; }

  private:
    uint8_t* address_ = nullptr;
    uint32_t seg_ = 0;
};

// Captures one monitor over a connection of its own. The caller must run start() successfully
// before acquire(), since event codes, damage reports and shared memory are set up there.
class X11Duplication : public Duplication {
  public:
    // Only the connection is moved out of `connected`; the raw screen pointer stays valid because
    // the setup data it points into moves along with its owner. `width` and `height` may be one
    // less than those of `display.rect`, which is kept unrounded for the layout check.
    X11Duplication(Connected connected, const DisplayInfo& display, uint32_t width, uint32_t height,
                   std::shared_ptr<MonitorNumbers> numbers)
        : connection_(std::move(connected.connection)),
          root_(connected.screen->root),
          x_(display.rect.left),
          y_(display.rect.top),
          width_(width),
          height_(height),
          screen_(connected.screen),
          display_(display),
          numbers_(std::move(numbers)) {
        const xcb_setup_t* setup = xcb_get_setup(connection_.get());
        adapter_name_.assign(xcb_setup_vendor(setup),
                             static_cast<size_t>(xcb_setup_vendor_length(setup)));
    }

    Status start() {
        xcb_connection_t* c = connection_.get();
        if (!has_extension(c, &xcb_damage_id)) {
            return fail("X-сервер не поддерживает DAMAGE");
        }
        // DAMAGE requires the client to agree on a version before it sends other requests of the
        // extension, so this is needed even though the numbers in the reply go unused.
        Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
            c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
            nullptr));
        if (!version) {
            return fail("X-сервер не поддерживает DAMAGE");
        }
        // Event types are offsets from the extension's first event, which differs between servers.
        damage_event_ = static_cast<uint8_t>(first_event(c, &xcb_damage_id) + XCB_DAMAGE_NOTIFY);
        // Every drawing operation reports its rectangle; nothing has to be
        // acknowledged, so no change can slip between a report and a reset.
        damage_ = xcb_generate_id(c);
        xcb_generic_error_t* error = xcb_request_check(
            c,
            xcb_damage_create_checked(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
        if (error != nullptr) {
            std::free(error);
            return fail("X-сервер не дал следить за изменениями экрана (DAMAGE)");
        }
        if (has_extension(c, &xcb_randr_id)) {
            // RandR is optional: without it only the regular look in check_layout() finds a
            // changed layout.
            randr_event_base_ = first_event(c, &xcb_randr_id);
            watch_randr_ = true;
            xcb_randr_select_input(
                c, root_,
                XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                    XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
        }
        if (has_extension(c, &xcb_shm_id)) {
            // Sized for the whole picture, so that any damaged part fits too: 1920x1080 takes
            // 8294400 bytes. When attaching fails, `use_shm_` stays false and read_plain() does
            // the work.
            use_shm_ = shm_.attach(c, size_t{width_} * 4 * height_);
        }
        // The RandR selection is an unchecked request and may still sit in the output buffer;
        // without a flush the server might not see it yet.
        if (xcb_flush(c) <= 0) {
            return fail("X-сервер закрыл соединение");
        }
        return {};
    }

    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    const std::string& adapter_name() const override { return adapter_name_; }

    // Does not wait for a change: with nothing drawn it returns NothingNew. Errors are returned
    // only for failures that leave the duplication usable; a lost monitor is an outcome, and once
    // seen it is given on every later call.
    Result<Acquired> acquire(BgraImage& target) override {
        xcb_connection_t* c = connection_.get();
        drain_events();
        check_layout();
        if (lost_ || xcb_connection_has_error(c) != 0) {
            lost_ = true;
            return Acquired{AcquireOutcome::AccessLost, 0};
        }
        if (!dirty_) {
            return Acquired{AcquireOutcome::NothingNew, 0};
        }
        // Changes reported from here on belong to the next picture, so a
        // change during the copy costs at most one extra picture, never a
        // missed one.
        dirty_ = false;
        // Only what was drawn on is read again, into the picture read last: a caret's blink
        // is a few rows of the screen, not all of it. Any other target is read whole.
        const bool holds_last = target.buffer.data() == last_target_ && target.width == width_ &&
                                target.height == height_;
        // Damage is counted since the last picture, so it is enough only for the image that
        // received that picture. A caller that alternates between two images gets a full read each
        // time.
        const PictureArea area = holds_last ? damaged_ : PictureArea{0, 0, width_, height_};
        damaged_ = {};
        if (area.empty()) {
            return Acquired{AcquireOutcome::NothingNew, 0};  // drawn only outside the picture
        }
        // Taken before the pixels are requested, so the time given is never later than the read.
        const uint64_t present = now_micros();
        // Cleared for the duration of the read: if it fails, the image may not hold the latest
        // picture, and the next read must be a full one.
        last_target_ = nullptr;
        auto status = use_shm_ ? read_shm(target, area) : read_plain(target, area);
        if (!status) {
            return std::unexpected(std::move(status).error());
        }
        // The address is taken after the read because copy_rows() resizes the image, which can
        // move its buffer.
        last_target_ = target.buffer.data();
        // picture_error() reports a lost monitor as success with `lost_` set, so this test has to
        // come before NewImage is returned.
        if (lost_) {
            return Acquired{AcquireOutcome::AccessLost, 0};
        }
        return Acquired{AcquireOutcome::NewImage, present, area};
    }

  private:
    void drain_events() {
        xcb_connection_t* c = connection_.get();
        // Polling does not block, and the loop empties the queue. Errors of unchecked requests
        // arrive here as well, with type 0, match neither branch and are just freed.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The top bit only tells that another client sent the event, so it is masked off
            // before comparing.
            uint8_t type = event->response_type & 0x7f;
            if (type == damage_event_) {
                const auto* damage = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                // Damage is watched on the root window, so rectangles come in desktop coordinates
                // and cover every monitor; those of other monitors must not cause a new picture.
                if (intersects(damage->area, x_, y_, width_, height_)) {
                    dirty_ = true;
                    // The rectangles are merged into one area, so that one request can read
                    // everything that changed.
                    damaged_ = unite(damaged_, within_picture(damage->area));
                }
            } else if (watch_randr_ &&
                       (type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == randr_event_base_ + XCB_RANDR_NOTIFY)) {
                // Any RandR change ends the capture, even one that concerns another monitor; the
                // caller finds out the new layout by opening again.
                lost_ = true;
            }
            std::free(event);
        }
    }

    // Monitors added or removed with RandR 1.5 come without a notification:
    // look at the layout now and then, and give up when this monitor moved,
    // changed size or went away.
    void check_layout() {
        const uint64_t now = now_micros();
        // Each look costs several round trips to the server, so it is not made on every acquire.
        if (lost_ || now - last_layout_check_ < kLayoutCheckPeriod) {
            return;
        }
        last_layout_check_ = now;
        auto displays = query_displays(connection_.get(), screen_, *numbers_);
        if (!displays) {
            lost_ = true;
            return;
        }
        for (const auto& display : *displays) {
            // Names carry the number from the shared `numbers_`, so the monitor is found by its
            // identity and not by its place in the list.
            if (display.name == display_.name) {
                // Compared with the full rectangle and not with `width_`: an odd width was rounded
                // down, and comparing that would report a change on every look.
                if (display.rect != display_.rect || !display.attached) {
                    lost_ = true;
                }
                return;
            }
        }
        lost_ = true;
    }

    // An X error while reading the picture: a region no longer on the screen
    // (the layout changed before its notification came) is a lost monitor.
    Status picture_error(xcb_generic_error_t* error) {
        uint8_t code = error != nullptr ? error->error_code : 0;
        std::free(error);
        // Code 0 means there was no error object, so the connection failed. In these cases an
        // empty status is returned on purpose, so that acquire() answers AccessLost and not an
        // error.
        if (xcb_connection_has_error(connection_.get()) != 0 || code == kBadMatch || code == 0) {
            lost_ = true;
            return {};
        }
        return failf("X-сервер не отдал изображение экрана: ошибка X {}", code);
    }

    // A reported rectangle of the screen as a part of this monitor's picture.
    PictureArea within_picture(const xcb_rectangle_t& rect) const {
        // Moves the rectangle to the picture's origin and clips it. For a monitor at x 1920, y 0,
        // a rectangle at 1900,100 of 50x20 has its left edge at -20, clipped to 0, and its right
        // edge at 30, which gives left 0, top 100, width 30, height 20.
        const int64_t left = std::max<int64_t>(int64_t{rect.x} - x_, 0);
        const int64_t top = std::max<int64_t>(int64_t{rect.y} - y_, 0);
        const int64_t right = std::min<int64_t>(int64_t{rect.x} + rect.width - x_, width_);
        const int64_t bottom = std::min<int64_t>(int64_t{rect.y} + rect.height - y_, height_);
        if (right <= left || bottom <= top) {
            return {};
        }
        return {static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)};
    }

    // `source` holds the rows of `area` alone, one after the other.
    void copy_rows(const uint8_t* source, const PictureArea& area, BgraImage& target) const {
        // For a partial area acquire() has already found the image to be of this size; only a full
        // read may meet another one.
        target.resize(width_, height_);
        // Rows in the source follow without padding, since four-byte pixels already end on any
        // scanline boundary X uses. An area at 10,20 of 3x2 has 12 bytes a row: source offsets 0
        // and 12 go to pixels 10,20 and 10,21.
        const size_t row_bytes = size_t{area.width} * 4;
        for (uint32_t row = 0; row < area.height; ++row) {
            std::memcpy(target.pixel(area.left, area.top + row), source + row * row_bytes,
                        row_bytes);
        }
    }

    Status read_shm(BgraImage& target, const PictureArea& area) {
        xcb_connection_t* c = connection_.get();
        xcb_generic_error_t* error = nullptr;
        // The reply carries no pixels; it tells that the server has finished writing them at
        // offset 0 of the segment. The copy must wait for it. The area is relative to the picture,
        // so the monitor's position is added to get root coordinates.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, root_, static_cast<int16_t>(x_ + int32_t(area.left)),
                              static_cast<int16_t>(y_ + int32_t(area.top)),
                              static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.seg(), 0),
            &error));
        if (!reply) {
            return picture_error(error);
        }
        copy_rows(shm_.data(), area, target);
        return {};
    }

    Status read_plain(BgraImage& target, const PictureArea& area) {
        xcb_connection_t* c = connection_.get();
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(
                c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x_ + int32_t(area.left)),
                static_cast<int16_t>(y_ + int32_t(area.top)), static_cast<uint16_t>(area.width),
                static_cast<uint16_t>(area.height), ~0u),
            &error));
        if (!reply) {
            return picture_error(error);
        }
        // Here the pixels come inside the reply, so its length is checked before copy_rows() reads
        // that many bytes from it.
        if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) <
            size_t{area.width} * 4 * area.height) {
            return fail("X-сервер отдал неполное изображение экрана");
        }
        copy_rows(xcb_get_image_data(reply.get()), area, target);
        return {};
    }

    // In the units of now_micros(): a million microseconds, so one look a second at most.
    static constexpr uint64_t kLayoutCheckPeriod = 1000000;

    // Declared before `shm_` and so destroyed after it. Closing the connection makes the server
    // drop the damage object and its side of the segment, which is why neither is released by
    // hand.
    Connection connection_;
    xcb_window_t root_;
    int32_t x_;
    int32_t y_;
    uint32_t width_;
    uint32_t height_;
    // Points into the setup data of `connection_`.
    const xcb_screen_t* screen_;
    DisplayInfo display_;
    std::shared_ptr<MonitorNumbers> numbers_;
    // Starting at the time of construction puts off the first look by a full period; the layout
    // was only just read by the caller.
    uint64_t last_layout_check_ = now_micros();
    std::string adapter_name_;
    ShmSegment shm_;
    bool use_shm_ = false;
    uint32_t damage_ = 0;
    uint8_t damage_event_ = 0;
    uint8_t randr_event_base_ = 0;
    bool watch_randr_ = false;
    bool dirty_ = true;  // the first call always takes a picture
    // Never set back to false.
    bool lost_ = false;
    // Where the screen was drawn on since the last picture, and the image that picture went
    // into (nothing after a failed read).
    PictureArea damaged_;
    // Only compared, never read through, so it does not keep the image alive.
    const uint8_t* last_target_ = nullptr;
};

}  // namespace

X11DisplayServer::X11DisplayServer(std::string display) : display_(std::move(display)) {}

// Made on the first call; C++ guarantees that a function's static is initialised once even when
// threads race.
DisplayServer& system_display_server() {
    static X11DisplayServer server;
    return server;
}

// Opens a connection for this one list and closes it on return. `numbers_` outlives the call, so
// numbers given out here are known to later lists and duplications.
Result<std::vector<DisplayInfo>> X11DisplayServer::list_displays() {
    auto connected = QV_TRY(connect(display_));
    return query_displays(connected.connection.get(), connected.screen, *numbers_);
}

Result<std::unique_ptr<Duplication>> X11DisplayServer::open_duplication(
    const DisplayInfo& display) {
    // Both sides are rounded down to even numbers: 1367x769 becomes 1366x768, and a monitor one
    // pixel wide becomes 0 and is refused below. The upper limit keeps sizes within the 16-bit
    // fields of the image requests.
    const int64_t width = (int64_t{display.rect.right} - display.rect.left) / 2 * 2;
    const int64_t height = (int64_t{display.rect.bottom} - display.rect.top) / 2 * 2;
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        return failf("у монитора {} нет изображения ({}x{})", display.shown_name(), width, height);
    }
    auto connected = QV_TRY(connect(display_));
    QV_TRY(check_pixel_format(connected.connection.get(), connected.screen));
    // The duplication takes over the connection and shares `numbers_`, so it does not depend on
    // this server object staying alive.
    auto duplication = std::make_unique<X11Duplication>(std::move(connected), display,
                                                        static_cast<uint32_t>(width),
                                                        static_cast<uint32_t>(height), numbers_);
    QV_TRY(duplication->start());
    return std::unique_ptr<Duplication>(std::move(duplication));
}

}  // namespace quorvane::os
