/*
 * Checks the rules behind the list of saved computers: its order, its search and favourites
 * filter, its column layout, and the edits that toggle a favourite or remove an entry. The filter
 * takes a query already prepared by make_search_query, so the tests run the two together. The
 * edits work on a config::Config in memory, and nothing is drawn or written to disk.
 */
#include "desktop/ui/computer_list.h"

#include <gtest/gtest.h>

namespace quorvane::ui {
namespace {

using config::SavedComputer;

// The zero is the time of the last connection, which no test here depends on.
SavedComputer computer(std::string address, std::string name, bool favourite = false) {
    return SavedComputer{std::move(address), std::move(name), 0, favourite};
}

std::vector<std::string> addresses(const std::vector<SavedComputer>& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) {
        out.push_back(entry.address);
    }
    return out;
}

TEST(ComputerList, FavouritesComeFirstAndEachGroupKeepsItsSavedOrder) {
    const std::vector<SavedComputer> devices = {computer("a", "A"), computer("b", "B", true),
                                                computer("c", "C"), computer("d", "D", true),
                                                computer("e", "E")};
    EXPECT_EQ(addresses(ordered_computers(devices)),
              (std::vector<std::string>{"b", "d", "a", "c", "e"}));
}

TEST(ComputerList, SearchMatchesTheNameOrTheAddressWithoutBlanks) {
    const SavedComputer office = computer("10.0.0.5:26660", "Главный офис");
    const SavedComputer by_id = computer("123 456 789", "Дача");
    const struct {
        std::string_view query;
        // A reference is enough: both computers are locals that outlive the table.
        const SavedComputer& entry;
        bool shown;
    } cases[] = {
        {"  ОФИС  ", office, true},  // trimmed and lower-cased, the name lower-cased
        {"   ", office, true},       // blanks only count as no query
        {"", by_id, true},
        {"123 456", by_id, true},
        {"123456", by_id, true},
        {"456 7", by_id, true},
        {"6 78", by_id, true},
        {"6\u00a078", by_id, true},  // any white space leaves the query, not only blanks
        {"123-456", by_id, false},   // a hyphen stays in the query and the address has none
        {"дач", by_id, true},
        {"офис", by_id, false},
        {"10.0.0", office, true},
    };
    // Blanks are ignored on both sides for an address: "6 78" is sought as "678" and found in
    // "123456789", although the saved text has its blank elsewhere.
    for (const auto& test_case : cases) {
        EXPECT_EQ(computer_filter(false, make_search_query(test_case.query), test_case.entry),
                  test_case.shown)
            << "query \"" << test_case.query << "\" on " << test_case.entry.address;
    }
}

TEST(ComputerList, FavouritesOnlyHidesTheOthersWhateverTheQuery) {
    // Both share a name, so that "дача" matches either and only the favourite flag can tell them
    // apart.
    const SavedComputer plain = computer("123 456 789", "Дача");
    const SavedComputer favourite = computer("987 654 321", "Дача", true);
    EXPECT_FALSE(computer_filter(true, make_search_query(""), plain));
    EXPECT_FALSE(computer_filter(true, make_search_query("дача"), plain));
    EXPECT_TRUE(computer_filter(true, make_search_query("дача"), favourite));
}

TEST(ComputerList, CardColumnsFollowTheWidthFromOneToFour) {
    // The thresholds fit columns of at least 274 with gaps of 16: two need 2 × 274 + 16 = 564,
    // three 854 and four 1144. Past four, extra width widens the columns instead.
    const std::pair<float, size_t> cases[] = {{100, 1}, {563, 1},  {564, 2},
                                              {854, 3}, {1144, 4}, {2000, 4}};
    for (const auto& [width, columns] : cases) {
        EXPECT_EQ(computer_grid_layout(width, false).columns, columns) << width;
    }
    const GridLayout three = computer_grid_layout(1000, false);
    EXPECT_EQ(three.columns, 3u);
    // Three columns leave two gaps of 16, hence the 32 taken off before dividing.
    EXPECT_FLOAT_EQ(three.column_width, (1000.0f - 32.0f) / 3.0f);
    const GridLayout list = computer_grid_layout(2000, true);
    EXPECT_EQ(list.columns, 1u);
    EXPECT_FLOAT_EQ(list.column_width, 2000.0f);
}

TEST(ComputerList, SearchFieldWidthIsKeptBetween130And350) {
    // Only the middle width gives a value between the limits; the other two land on the lower and
    // the upper one.
    EXPECT_FLOAT_EQ(search_field_width(200), 130);
    EXPECT_FLOAT_EQ(search_field_width(400), 275);
    EXPECT_FLOAT_EQ(search_field_width(700), 350);
}

TEST(ComputerList, ToggleFavouriteChangesOnlyTheFirstExactMatch) {
    config::Config settings;
    settings.devices = {computer("123 456 789", "A"), computer("123 456 789", "B")};
    EXPECT_TRUE(toggle_favourite(settings, "123 456 789"));
    EXPECT_TRUE(settings.devices[0].favourite);
    EXPECT_FALSE(settings.devices[1].favourite);
    // Unlike removal, which also accepts the bare ID, this lookup needs the address exactly as
    // saved, blanks included.
    EXPECT_FALSE(toggle_favourite(settings, "123456789"));  // byte for byte only
}

TEST(ComputerList, RemovalTakesTheComputerAndItsPasswordsUnderEveryServer) {
    config::Config settings;
    settings.devices = {computer("123 456 789", "A"), computer("10.0.0.5", "B")};
    // A key is the server, a tab and the computer's address. The first two differ only in server
    // and must both go. The last one ends in the same digits but has a 1 before them, so comparing
    // mere endings without the tab would wrongly drop it.
    settings.credentials = {{"192.0.2.11\t123 456 789", {1}},
                            {"203.0.113.7:26661\t123 456 789", {2}},
                            {"192.0.2.11\t10.0.0.5", {3}},
                            {"192.0.2.11\t1123 456 789", {4}}};
    // Typed as a bare ID it still names the saved computer.
    EXPECT_TRUE(remove_from_recents(settings, "123456789"));
    EXPECT_EQ(addresses(settings.devices), std::vector<std::string>{"10.0.0.5"});
    ASSERT_EQ(settings.credentials.size(), 2u);
    EXPECT_TRUE(settings.credentials.contains("192.0.2.11\t10.0.0.5"));
    EXPECT_TRUE(settings.credentials.contains("192.0.2.11\t1123 456 789"));

    // A password can be stored for an address that is not in the list. Removal still drops it,
    // with the blanks around the typed address ignored, and the result is false because it reports
    // on the list alone.
    settings.credentials["192.0.2.11\t10.0.0.9"] = {5};
    EXPECT_FALSE(remove_from_recents(settings, " 10.0.0.9 "));  // no computer: the list keeps
    EXPECT_FALSE(settings.credentials.contains("192.0.2.11\t10.0.0.9"));
}

}  // namespace
}  // namespace quorvane::ui
