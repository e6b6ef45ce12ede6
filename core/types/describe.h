#pragma once
// A record's fields, listed once after its definition in declaration order:
//
//   ZEMBRIT_DESCRIBE_RECORD(PrintOptions, (copies, collate, color, duplex, ...))
//
// The JSON writer, the strict reader, the debug text, the script values and the row mapping walk
// this list (types/record_fields.h), so a field added to the record and to its list reaches every
// form at once. The list is Boost.Describe's; the record's name comes with it for the texts that
// show it ("PrintOptions { ... }", "expected struct PrintOptions").

#include <string_view>

#include <boost/describe/class.hpp>

#define ZEMBRIT_DESCRIBE_RECORD(T, members) \
  BOOST_DESCRIBE_STRUCT(T, (), members)     \
  constexpr std::string_view record_name(const T*) { return #T; }
