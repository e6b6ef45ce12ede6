#pragma once
// Walking a described record (types/describe.h) field by field, at compile time:
//
//   record_fields::for_each<PrintOptions>([&](auto field) {
//     out[field.name] = options.*field.pointer;
//   });
//
// Included by the files that write or read the records' forms, not by the records' headers.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "types/describe.h"

namespace zembrit::record_fields {

template <class T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

template <Record T>
inline constexpr std::size_t kCount = boost::mp11::mp_size<Fields<T>>::value;

// The record's name as its texts show it: "PrintOptions".
template <Record T>
constexpr std::string_view name() {
  return record_name(static_cast<const T*>(nullptr));
}

// Calls `f(field)` for every field in declaration order; `field.name` is the member's name and
// `field.pointer` the pointer to it.
template <Record T, class F>
constexpr void for_each(F&& f) {
  boost::mp11::mp_for_each<Fields<T>>(std::forward<F>(f));
}

// Calls `f(field)` for the field with number `index` (below kCount<T>) and returns its result.
template <Record T, class F>
constexpr decltype(auto) with_index(std::size_t index, F&& f) {
  return boost::mp11::mp_with_index<kCount<T>>(
      index, [&](auto i) -> decltype(auto) { return f(boost::mp11::mp_at_c<Fields<T>, decltype(i)::value>{}); });
}

// The field names in declaration order.
template <Record T>
constexpr std::array<std::string_view, kCount<T>> names() {
  std::array<std::string_view, kCount<T>> out{};
  std::size_t i = 0;
  for_each<T>([&](auto field) { out[i++] = field.name; });
  return out;
}

// Whether the descriptor `D` is the one of `Member` (&PrintJob::document, ...).
template <class D, auto Member>
constexpr bool is() {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(D::pointer)>, decltype(Member)>) {
    return D::pointer == Member;
  } else {
    return false;
  }
}

namespace detail {
template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using type = M;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The type of the field `D` describes.
template <class D>
using Type = typename detail::MemberOf<std::remove_cv_t<decltype(D::pointer)>>::type;

template <class T>
inline constexpr bool kIsOptional = detail::IsOptional<T>::value;

}  // namespace zembrit::record_fields
