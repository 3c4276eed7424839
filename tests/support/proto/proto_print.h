// GoogleTest prints protocol records and unions in their debug text form
// (`MouseButton { button: Left, down: true }`) instead of as raw bytes.
#pragma once

#include <ostream>

#include "proto/debug_text.h"

namespace quorvane::proto {

template <class T>
requires Record<T> || TaggedUnion<T>
void PrintTo(const T& value, std::ostream* out) {
    *out << debug_text(value);
}

}  // namespace quorvane::proto
