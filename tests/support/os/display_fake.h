// A display server in memory for tests of the capture logic: monitors the
// test sets, pictures it paints, and failures it injects.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "os/display_server.h"

namespace quorvane::os {

class FakeDisplayServer : public DisplayServer {
  public:
    FakeDisplayServer();

    Result<std::vector<DisplayInfo>> list_displays() override;
    Result<std::unique_ptr<Duplication>> open_duplication(const DisplayInfo& display) override;

    // Replaces the monitor list.
    void set_displays(std::vector<DisplayInfo> displays);
    // The next list_displays calls fail with this error: `times` of them, or all until
    // cleared.
    void fail_listing(std::optional<Error> error, std::optional<int> times = std::nullopt);
    // Opening this monitor fails with `error` (until cleared with nullopt).
    void refuse_open(const std::string& name, std::optional<Error> error);
    // Paints the whole monitor with one colour; open duplications see a new picture.
    void fill(const std::string& name, uint8_t blue, uint8_t green, uint8_t red);
    // Every duplication of this monitor opened so far reports AccessLost.
    void lose(const std::string& name);
    // The next acquire of any duplication of this monitor fails once.
    void fail_next_acquire(const std::string& name, Error error);
    // Present time given to the next pictures.
    void set_present_us(uint64_t present_us);

    // How many duplications of this monitor were opened.
    int opens(const std::string& name) const;

  private:
    struct Screen {
        uint8_t blue = 0, green = 0, red = 0;
        uint64_t version = 1;
        uint64_t lost_before = 0;  // duplications with a lower serial are lost
        std::optional<Error> refuse;
        std::optional<Error> acquire_error;
        int opens = 0;
    };
    struct State {
        std::mutex mutex;
        std::vector<DisplayInfo> displays;
        std::optional<Error> listing_error;
        std::optional<int> listing_failures_left;
        std::map<std::string, Screen> screens;
        uint64_t present_us = 1;
        uint64_t next_serial = 1;
    };
    class Dup;
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::os
