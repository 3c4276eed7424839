/*
 * Orders, filters and measures the list of saved computers and applies a card's choice to the
 * settings. The search text is prepared once by make_search_query and then tested against each
 * computer by computer_filter. Nothing is kept between calls; the two functions that change data
 * do so in the Config passed in.
 */
#include "desktop/ui/computer_list.h"

#include <algorithm>
#include <cmath>

#include "common/white_space.h"
#include "os/icu/unicode_case.h"
#include "proto/device_id.h"

namespace quorvane::ui {

std::vector<config::SavedComputer> ordered_computers(
    const std::vector<config::SavedComputer>& devices) {
    std::vector<config::SavedComputer> ordered = devices;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const config::SavedComputer& a, const config::SavedComputer& b) {
                         // True only for a favourite against a non-favourite; equal pairs stay in
                         // place, so A, B*, C, D* becomes B*, D*, A, C.
                         return a.favourite && !b.favourite;
                     });
    return ordered;
}

SearchQuery make_search_query(std::string_view search_text) {
    SearchQuery query;
    query.lower = os::lower_case(trim_white_space(search_text));
    query.compact = strip_whitespace(query.lower);
    return query;
}

bool computer_filter(bool favourites_only, const SearchQuery& query,
                     const config::SavedComputer& computer) {
    if (favourites_only && !computer.favourite) {
        return false;
    }
    if (query.lower.empty()) {
        return true;
    }
    if (os::lower_case(computer.name).find(query.lower) != std::string::npos) {
        return true;
    }
    // Only blanks leave the address: an ID is saved in groups, a typed address as typed.
    std::string address = computer.address;
    // With the blanks gone, "123 456 789" becomes "123456789" and the query "456 7", compacted to
    // "4567", finds it.
    std::erase(address, ' ');
    return os::lower_case(address).find(query.compact) != std::string::npos;
}

GridLayout computer_grid_layout(float width, bool list_view) {
    GridLayout layout;
    if (!list_view) {
        // Adding one gap lets n columns fit when n·290 ≤ width + 16. A width of 1000 gives 3
        // columns of (1000 - 32) / 3, about 322.7.
        const float steps = std::floor((width + kGridGap) / kCardMinStep);
        // Compared as a float first, because a negative value must not be cast to size_t.
        layout.columns = steps < 1.0f ? 1 : std::min(kMaxGridColumns, static_cast<size_t>(steps));
    }
    const auto columns = static_cast<float>(layout.columns);
    layout.column_width = (width - kGridGap * (columns - 1.0f)) / columns;
    return layout;
}

float search_field_width(float available) {
    return std::min(std::max(available - 125.0f, 130.0f), 350.0f);
}

std::string normal_target_form(std::string_view text) {
    if (auto id = proto::parse_device_id(text)) {
        return proto::format_device_id(*id);
    }
    return std::string(trim_white_space(text));
}

bool toggle_favourite(config::Config& settings, std::string_view address) {
    for (auto& computer : settings.devices) {
        if (computer.address == address) {
            computer.favourite = !computer.favourite;
            return true;
        }
    }
    return false;
}

bool remove_from_recents(config::Config& settings, std::string_view address) {
    const std::string normal = normal_target_form(address);
    const size_t before = settings.devices.size();
    std::erase_if(settings.devices, [&](const config::SavedComputer& computer) {
        return computer.address == normal;
    });
    // The tab makes the whole last part of the key match: "\thost" does not catch an entry ending
    // in "\tmyhost".
    const std::string suffix = "\t" + normal;
    std::erase_if(settings.credentials,
                  [&](const auto& entry) { return entry.first.ends_with(suffix); });
    // Passwords may have been removed even when this is false.
    return settings.devices.size() < before;
}

}  // namespace quorvane::ui
