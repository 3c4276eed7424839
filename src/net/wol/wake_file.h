// The text of "wake.json": the wake profiles of saved computers keyed by computer key.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/wol/wake_profile.h"

namespace quorvane::net::wol {

// Profiles by computer key, ordered by the bytes of the key.
using WakeProfiles = std::map<std::string, Profile>;

// The file's text: one object with a member per profile in key order, every member and
// element on a line of its own indented by two blanks per level, absent values as null, no
// line feed at the end. An empty map is "{}".
std::string wake_file_text(const WakeProfiles& profiles);

// Reads the file's text. Records may be objects (members in any order, unknown ones skipped,
// optional ones defaulted) or arrays of their values; a syntax error, trailing text, a member
// given twice in one record, a wrong type, an unknown mode or a missing required member
// fails. Of two equal top-level keys the later counts. A key with a tab is rebuilt with
// `computer_key` from its parts; when two keys become one, the first in byte order stays.
quorvane::Result<WakeProfiles> parse_wake_file(std::string_view text);

}  // namespace quorvane::net::wol
