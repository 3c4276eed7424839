// The small box that tells the owner how many viewers are connected: an override-redirect X
// window on top of the others that never takes the focus, shows "Зрителей: N", is
// translucent where a compositor honours the opacity hint, and can be dragged anywhere. The
// place it was dropped is kept for the object's life, so a box shown again comes back there.
//
// One thread owns the object: it calls `show_viewer_count` and, when `event_fd` becomes
// readable, `handle_events`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::os {

inline constexpr int kIndicatorWidth = 162;
inline constexpr int kIndicatorHeight = 34;
// The default place: this far from the right and the top edge of the work area.
inline constexpr int kIndicatorMargin = 16;

class ViewerIndicator {
  public:
    // `display` empty: $DISPLAY. Connects on the first count above 0; failures only mean that
    // nothing is shown until a later call succeeds.
    explicit ViewerIndicator(std::string display = {});
    ~ViewerIndicator();
    ViewerIndicator(const ViewerIndicator&) = delete;
    ViewerIndicator& operator=(const ViewerIndicator&) = delete;

    // 0 takes the box away; any other number shows it with that number.
    void show_viewer_count(uint64_t count);
    // The X connection's descriptor while there is one, else -1.
    int event_fd() const;
    // Paints, drags and drops.
    void handle_events();

    // Where the owner last dropped the box, if anywhere.
    std::optional<std::pair<int32_t, int32_t>> remembered_position() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// A box of `width` × `height` wanted at (x, y) (absent: the default place) inside the work
// area (left, top, right, bottom): the top-left corner it gets.
std::pair<int32_t, int32_t> place_indicator(std::optional<std::pair<int32_t, int32_t>> wanted,
                                            int32_t left, int32_t top, int32_t right,
                                            int32_t bottom);

}  // namespace quorvane::os
