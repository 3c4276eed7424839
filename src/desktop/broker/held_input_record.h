// The keys and buttons a broker holds down on its display, kept in a root-only file of the
// runtime folder while it runs. A broker that the service had to replace (it stopped
// answering) cannot let go of what it pressed; the next broker on the same display does,
// as it starts, so that no key stays down and repeats. A broker started on another display
// (the seat moved to another session) keeps the record for when a broker runs there again.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/input/input_injector.h"

namespace quorvane::broker {

inline constexpr char kHeldInputFile[] = "held-input";

struct HeldInputRecord {
    std::string display;
    std::set<input::HeldKey> keys;
    std::set<size_t> buttons;
    bool operator==(const HeldInputRecord&) const = default;
};

// One record per display, the newest last; records that hold nothing are left out.
using HeldInputRecords = std::vector<HeldInputRecord>;

// The displays whose records are kept at most: a seat has one display per session, and the
// oldest record is the least likely to be needed again.
inline constexpr size_t kHeldInputDisplays = 16;

std::string format_held_input(const HeldInputRecords& records);
// Lines it does not understand are skipped: the file is root's, but read with care. A line
// that is neither a key nor a button begins the record of a display.
HeldInputRecords parse_held_input(std::string_view text);

// Takes `display`'s record out of `records`; an empty record when there is none.
HeldInputRecord take_display_record(HeldInputRecords& records, std::string_view display);
// `records` with `record` as the newest, in place of that display's former one.
HeldInputRecords with_record(HeldInputRecords records, const HeldInputRecord& record);

// Replaces the records in the runtime folder `folder_fd`; none that hold anything removes
// the file.
void save_held_input(int folder_fd, const HeldInputRecords& records);
// The records former brokers left, removed as they are read; empty when there are none.
HeldInputRecords take_held_input(int folder_fd);

}  // namespace quorvane::broker
