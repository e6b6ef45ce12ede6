/*
 * Turns arbitrary text into a lower-case ASCII slug. Pure ASCII input is used as it is, while
 * other text first goes through one shared ICU transliterator guarded by a mutex. slugify then
 * keeps letters and digits and collapses each run of other bytes into one '-', placed only between
 * kept runs.
 */
#include "types/slug.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace zembrit::slug {
namespace {

// Building the transliterator takes milliseconds, so one is kept for the process; it is not
// safe for concurrent use, hence the lock.
std::string to_ascii(std::string_view text) {
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> translit = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
        "Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    // If ICU cannot build the transliterator, translit stays null and the text passes through
    // unchanged, so its non-ASCII bytes only act as separators.
    if (U_FAILURE(status)) t.reset();
    return t;
  }();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (translit) {
    std::lock_guard lock(mutex);
    translit->transliterate(u);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string slugify(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string source = ascii ? std::string(text) : to_ascii(text);
  std::string out;
  bool pending_dash = false;
  for (char c : source) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A dash is written only when another kept byte follows, so '--Hello,  World!--' gives
      // 'hello-world'.
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += c;
    } else {
      pending_dash = true;
    }
  }
  return out;
}

}  // namespace zembrit::slug
