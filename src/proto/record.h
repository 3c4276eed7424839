// Plain records and tagged unions of the wire protocol.
//
// A record lists its fields once, in wire order, with QV_RECORD; the compact
// encoding, the decoding and the one-line debug text all walk that list, so a
// field cannot be added to one and forgotten in the others. A tagged union
// keeps its variants in a std::variant named `value`, in tag order; variants
// with default member initializers are defined in a namespace of their own and
// aliased into the union, since a nested class is not yet default constructible
// while its enclosing class is incomplete.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::proto {

// clang-format off
// A record with named fields: `Name { a: 1, b: 2 }` in debug text.
#define QV_RECORD(Name, ...)                                         \
    static constexpr std::string_view kName = #Name;                 \
    static constexpr std::string_view kFieldList = #__VA_ARGS__;     \
    static constexpr bool kTuple = false;                            \
    auto fields() { return std::tie(__VA_ARGS__); }                  \
    auto fields() const { return std::tie(__VA_ARGS__); }            \
    bool operator==(const Name&) const = default;

// A variant that carries one unnamed value: `Name(value)` in debug text.
#define QV_TUPLE(Name, member)                                       \
    static constexpr std::string_view kName = #Name;                 \
    static constexpr std::string_view kFieldList = #member;          \
    static constexpr bool kTuple = true;                             \
    auto fields() { return std::tie(member); }                       \
    auto fields() const { return std::tie(member); }                 \
    bool operator==(const Name&) const = default;

// A variant without fields: its tag alone on the wire, its name in debug text.
#define QV_UNIT(Name)                                                \
    static constexpr std::string_view kName = #Name;                 \
    static constexpr std::string_view kFieldList = "";               \
    static constexpr bool kTuple = false;                            \
    std::tuple<> fields() const { return {}; }                       \
    bool operator==(const Name&) const = default;
// clang-format on

namespace detail {
template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};
template <class T, class Variant>
concept AlternativeOf = is_alternative<std::remove_cvref_t<T>, Variant>::value;
}  // namespace detail

// Members of a tagged union whose variants sit in `value`, declared just above:
// construction from any variant, the tag, and typed access.
// clang-format off
#define QV_UNION(Name)                                                             \
    using IsTaggedUnion = void;                                                    \
    Name() = default;                                                              \
    template <::quorvane::proto::detail::AlternativeOf<decltype(value)> T>          \
    Name(T&& alternative) : value(std::forward<T>(alternative)) {}                 \
    std::size_t tag() const { return value.index(); }                              \
    template <class T> bool is() const { return std::holds_alternative<T>(value); } \
    template <class T> const T* get() const { return std::get_if<T>(&value); }     \
    template <class T> T* get() { return std::get_if<T>(&value); }                 \
    bool operator==(const Name&) const = default;
// clang-format on

template <class T>
concept Record = requires(const T& record) {
    { T::kName } -> std::convertible_to<std::string_view>;
    record.fields();
};

template <class T>
concept TaggedUnion = requires(const T& value) {
    typename T::IsTaggedUnion;
    value.value;
};

// Hands the variant a tagged union holds to `handler.on(variant)`: one small function per
// kind, and a handler that leaves a kind out does not compile. Every `on` returns the same type.
template <class Union, class Handler>
requires TaggedUnion<std::remove_cvref_t<Union>>
decltype(auto) dispatch(Union&& message, Handler&& handler) {
    return std::visit(
        [&handler](auto&& alternative) -> decltype(auto) {
            return handler.on(std::forward<decltype(alternative)>(alternative));
        },
        std::forward<Union>(message).value);
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<decltype(std::declval<const T&>().fields())>;

}  // namespace quorvane::proto
