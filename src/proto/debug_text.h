// One-line debug text of messages and records, as logs and error texts quote
// them: `Ping { t_us: 1500 }`, `SetQuality(MaxHeight(720))`, `RequestKeyframe`.
// Texts are quoted with escapes, byte strings and lists are bracketed,
// options read Some(..) or None, pairs (a, b), addresses in dotted form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "common/peer_text.h"
#include "proto/compact.h"
#include "proto/record.h"

namespace quorvane::proto {

void append_debug(std::string& out, uint8_t value);
void append_debug(std::string& out, uint16_t value);
void append_debug(std::string& out, uint32_t value);
void append_debug(std::string& out, uint64_t value);
void append_debug(std::string& out, int16_t value);
void append_debug(std::string& out, int32_t value);
void append_debug(std::string& out, int64_t value);
void append_debug(std::string& out, bool value);
void append_debug(std::string& out, float value);
void append_debug(std::string& out, const std::string& value);
void append_debug(std::string& out, const Ipv4Addr& value);
void append_debug(std::string& out, const SocketAddr& value);

// Declared before any is defined: the containers call each other for
// standard types, which argument lookup would not find in this namespace.
template <class T>
void append_debug(std::string& out, const std::vector<T>& list);
template <size_t N>
void append_debug(std::string& out, const std::array<uint8_t, N>& bytes);
template <class T>
void append_debug(std::string& out, const std::optional<T>& value);
template <class A, class B>
void append_debug(std::string& out, const std::pair<A, B>& pair);
template <Record T>
void append_debug(std::string& out, const T& record);
template <TaggedUnion T>
void append_debug(std::string& out, const T& union_value);

template <class T>
void append_debug(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        append_debug(out, list[i]);
    }
    out += ']';
}

template <size_t N>
void append_debug(std::string& out, const std::array<uint8_t, N>& bytes) {
    append_debug(out, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

template <class T>
void append_debug(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append_debug(out, *value);
    out += ')';
}

template <class A, class B>
void append_debug(std::string& out, const std::pair<A, B>& pair) {
    out += '(';
    append_debug(out, pair.first);
    out += ", ";
    append_debug(out, pair.second);
    out += ')';
}

namespace detail {
// The name of field `index` in a record's comma-separated field list.
std::string_view field_name(std::string_view list, size_t index);
}  // namespace detail

template <Record T>
void append_debug(std::string& out, const T& record) {
    out += T::kName;
    constexpr size_t count = field_count<T>;
    if constexpr (count > 0) {
        if constexpr (T::kTuple) {
            out += '(';
            append_debug(out, std::get<0>(record.fields()));
            out += ')';
        } else {
            out += " { ";
            size_t index = 0;
            std::apply(
                [&](const auto&... field) {
                    ((out += index > 0 ? ", " : "", out += detail::field_name(T::kFieldList, index),
                      out += ": ", append_debug(out, field), ++index),
                     ...);
                },
                record.fields());
            out += " }";
        }
    }
}

template <TaggedUnion T>
void append_debug(std::string& out, const T& union_value) {
    std::visit([&](const auto& alternative) { append_debug(out, alternative); }, union_value.value);
}

template <class T>
std::string debug_text(const T& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

// The debug text of a value that came from a peer, as a log line, an error or the UI may
// show it: cut and cleaned like every other text from a peer.
template <class T>
std::string peer_debug_text(const T& value) {
    return quorvane::sanitize_peer_text(debug_text(value));
}

}  // namespace quorvane::proto
