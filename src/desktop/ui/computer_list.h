// The computers tab's list without drawing: favourites first, the search and the grid's
// measures, and the changes a card's choice makes to the saved computers. Everything here
// runs on the GUI thread; the caller holds the settings' lock where a function changes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config.h"

namespace quorvane::ui {

// A stable copy of `devices` with every favourite before every other computer; each group
// keeps its saved order (newest connection first).
std::vector<config::SavedComputer> ordered_computers(
    const std::vector<config::SavedComputer>& devices);

// The search text in the two forms the filter compares with.
struct SearchQuery {
    std::string lower;    // trimmed, then lower-cased (full Unicode mapping)
    std::string compact;  // `lower` without any white space; a hyphen stays
};
SearchQuery make_search_query(std::string_view search_text);

// Whether a computer is shown: not a favourite while only favourites are wanted hides it;
// an empty query shows it; otherwise its lower-cased name must hold the query, or its
// address without blanks, lower-cased, the compact query.
bool computer_filter(bool favourites_only, const SearchQuery& query,
                     const config::SavedComputer& computer);

inline constexpr float kGridGap = 16.0f;
inline constexpr float kCardMinStep = 290.0f;
inline constexpr size_t kMaxGridColumns = 4;

struct GridLayout {
    size_t columns = 1;
    float column_width = 0.0f;
};
// One column in the list view; in the card view as many 290-point steps as fit, 1 to 4.
GridLayout computer_grid_layout(float width, bool list_view);

// The search field's width for the width `available` at the start of its row.
float search_field_width(float available);

// A device ID as "123 456 789" when the text reads as one, else the text trimmed.
std::string normal_target_form(std::string_view text);

// Inverts `favourite` of the first computer saved under exactly `address`; false when none.
bool toggle_favourite(config::Config& settings, std::string_view address);

// Removes every computer saved under the normal form of `address` and every password
// remembered for it under any ID server; true when the list of computers became shorter.
bool remove_from_recents(config::Config& settings, std::string_view address);

}  // namespace quorvane::ui
