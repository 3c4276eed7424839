// The keys and buttons a broker holds down on its display, kept in a root-only file of the
// runtime folder while it runs. A broker that the service had to replace (it stopped
// answering) cannot let go of what it pressed; the next broker on the same display does,
// as it starts, so that no key stays down and repeats.
#pragma once

#include <set>
#include <string>

#include "desktop/input/input_injector.h"

namespace quorvane::broker {

inline constexpr char kHeldInputFile[] = "held-input";

struct HeldInputRecord {
    std::string display;
    std::set<input::HeldKey> keys;
    std::set<size_t> buttons;
    bool operator==(const HeldInputRecord&) const = default;
};

std::string format_held_input(const HeldInputRecord& record);
// Lines it does not understand are skipped: the file is root's, but read with care.
HeldInputRecord parse_held_input(std::string_view text);

// Replaces the record in the runtime folder `folder_fd`; an empty one removes the file.
void save_held_input(int folder_fd, const HeldInputRecord& record);
// The record a former broker left, removed as it is read; empty when there is none.
HeldInputRecord take_held_input(int folder_fd);

}  // namespace quorvane::broker
