/*
 * Imitates a display server whose monitors are plain records, kept by name in a state that the
 * server and its duplications share under one mutex. The test changes the records, and the next
 * listing, opening or acquire acts on them. Version numbers tell a duplication whether the picture
 * is new to it, and serial numbers tell whether it was opened before the monitor was lost. As the
 * state is shared, a duplication may outlive the server.
 */
#include "support/os/display_fake.h"

namespace quorvane::os {

// The size is fixed at opening: a monitor list set later does not resize an open duplication.
class FakeDisplayServer::Dup : public Duplication {
  public:
    Dup(std::shared_ptr<State> state, std::string name, uint32_t width, uint32_t height,
        uint64_t serial)
        : state_(std::move(state)),
          name_(std::move(name)),
          width_(width),
          height_(height),
          serial_(serial) {}

    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    const std::string& adapter_name() const override { return adapter_; }

    // An injected error comes first, then a lost duplication, then the check for a new picture. An
    // error therefore uses up no picture, and a lost duplication stays lost.
    Result<Acquired> acquire(BgraImage& target) override {
        std::lock_guard lock(state_->mutex);
        Screen& screen = state_->screens[name_];
        // The error is taken out of the shared record, so whichever duplication of this monitor
        // acquires first gets it, and the others do not.
        if (screen.acquire_error) {
            Error error = std::move(*screen.acquire_error);
            screen.acquire_error.reset();
            return std::unexpected(std::move(error));
        }
        if (serial_ < screen.lost_before) {
            return Acquired{AcquireOutcome::AccessLost, 0};
        }
        // A duplication starts at version 0 and a monitor at 1, so the first acquire delivers a
        // picture even if nothing was painted, namely black. Several fills between two acquires
        // come out as one picture with the last colour.
        if (seen_version_ == screen.version) {
            return Acquired{AcquireOutcome::NothingNew, 0};
        }
        seen_version_ = screen.version;
        target.resize(width_, height_);
        for (uint32_t y = 0; y < height_; ++y) {
            // The start of each row is asked for anew, so the loop does not assume that rows
            // follow one another without padding.
            uint8_t* pixel = target.row(y);
            for (uint32_t x = 0; x < width_; ++x, pixel += 4) {
                pixel[0] = screen.blue;
                pixel[1] = screen.green;
                pixel[2] = screen.red;
                pixel[3] = 0xff;
            }
        }
        return Acquired{AcquireOutcome::NewImage, state_->present_us, {0, 0, width_, height_}};
    }

  private:
    std::shared_ptr<State> state_;
    std::string name_;
    std::string adapter_ = "поддельный экран";
    uint32_t width_;
    uint32_t height_;
    uint64_t serial_;
    uint64_t seen_version_ = 0;
};

FakeDisplayServer::FakeDisplayServer() : state_(std::make_shared<State>()) {}

Result<std::vector<DisplayInfo>> FakeDisplayServer::list_displays() {
    std::lock_guard lock(state_->mutex);
    if (state_->listing_error) {
        auto error = *state_->listing_error;
        // With `times` at 2, the first call lowers it to 1, the second to 0 and clears the error;
        // both fail and the third succeeds. Without a count the error stays.
        if (state_->listing_failures_left && --*state_->listing_failures_left <= 0) {
            state_->listing_error.reset();
        }
        return std::unexpected(std::move(error));
    }
    return state_->displays;
}

Result<std::unique_ptr<Duplication>> FakeDisplayServer::open_duplication(
    const DisplayInfo& display) {
    std::lock_guard lock(state_->mutex);
    Screen& screen = state_->screens[display.name];
    // A refusal stays in force for later calls and is not counted as an opening.
    if (screen.refuse) {
        return std::unexpected(*screen.refuse);
    }
    screen.opens += 1;
    // Sizes are rounded down to even numbers: a monitor 1367 wide gives 683 * 2 = 1366. The
    // subtraction is done in 64 bits so that far-apart edges cannot overflow.
    auto width = static_cast<uint32_t>((int64_t{display.rect.right} - display.rect.left) / 2 * 2);
    auto height = static_cast<uint32_t>((int64_t{display.rect.bottom} - display.rect.top) / 2 * 2);
    return std::make_unique<Dup>(state_, display.name, width, height, state_->next_serial++);
}

void FakeDisplayServer::set_displays(std::vector<DisplayInfo> displays) {
    std::lock_guard lock(state_->mutex);
    state_->displays = std::move(displays);
}

void FakeDisplayServer::fail_listing(std::optional<Error> error, std::optional<int> times) {
    std::lock_guard lock(state_->mutex);
    state_->listing_error = std::move(error);
    state_->listing_failures_left = times;
}

// The record is made on first use, so a monitor can be set up before it is listed.
void FakeDisplayServer::refuse_open(const std::string& name, std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->screens[name].refuse = std::move(error);
}

void FakeDisplayServer::fill(const std::string& name, uint8_t blue, uint8_t green, uint8_t red) {
    std::lock_guard lock(state_->mutex);
    Screen& screen = state_->screens[name];
    screen.blue = blue;
    screen.green = green;
    screen.red = red;
    // The version rises even when the colour is the same, so painting again still counts as a new
    // picture.
    screen.version += 1;
}

void FakeDisplayServer::lose(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    // With serials 1 and 2 given out, the mark becomes 3: both are lost, while the next
    // duplication gets serial 3 and works.
    state_->screens[name].lost_before = state_->next_serial;
}

void FakeDisplayServer::fail_next_acquire(const std::string& name, Error error) {
    std::lock_guard lock(state_->mutex);
    state_->screens[name].acquire_error = std::move(error);
}

void FakeDisplayServer::set_present_us(uint64_t present_us) {
    std::lock_guard lock(state_->mutex);
    state_->present_us = present_us;
}

int FakeDisplayServer::opens(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    // The lookup adds no record, so an unknown monitor gives 0.
    auto it = state_->screens.find(name);
    return it == state_->screens.end() ? 0 : it->second.opens;
}

}  // namespace quorvane::os
