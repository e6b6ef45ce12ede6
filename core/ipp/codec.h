#pragma once
// The binary encoding of IPP messages (RFC 8010), read and written by our own code; the writer
// gives the bytes libcups ippWriteIO gave (checked against it by codec_libcups_test.cpp).

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "ipp/message.h"

namespace zembrit::ipp {

// Parses a whole message: header, groups, and the bytes after the end-of-attributes tag as the
// document data. Truncated or malformed input gives an error value, and so do groups out of
// ascending tag order (libcups reads only those), collections nested deeper than 16 and
// extension (0x7F) tags.
Result<Message> decode(std::span<const uint8_t> bytes);

// Encodes the header and groups, then appends the document data. In an operation group,
// attributes-charset and attributes-natural-language are written first. Groups that follow
// each other with the same tag stay separate groups; an empty group is not written. Values
// libcups could not hold (mixed syntaxes in one attribute, values of one attribute in different
// languages, NUL inside a string, over 32767 bytes, reservedString or memberAttrName values)
// give an error value. Time and memory are linear in the message size.
Result<std::vector<uint8_t>> encode(const Message& message);

}  // namespace zembrit::ipp
