/*
 * Finds the first byte of a ByteSet in a text, choosing at run time between an AVX2 scan and a
 * plain byte loop. The AVX2 path looks up each byte's low and high nibble in the set's two class
 * tables and ANDs the results, so a nonzero byte marks a member; the tail shorter than 32 bytes
 * goes to the byte loop. The choice is made once, when globals are initialised, through
 * find_is_vectorised.
 */
#include "base/byte_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zembrit::byte_scan {
namespace {

std::size_t bytewise(const char* p, std::size_t from, std::size_t size, const ByteSet& set) {
  std::size_t i = from;
  // Tests four bytes at once while none is a member; the loop below then finds which one it was,
  // or checks the last zero to three bytes.
  for (; i + 4 <= size; i += 4) {
    const auto* q = reinterpret_cast<const unsigned char*>(p + i);
    if (set.member[q[0]] | set.member[q[1]] | set.member[q[2]] | set.member[q[3]]) break;
  }
  for (; i < size; ++i)
    if (set.member[static_cast<unsigned char>(p[i])]) return i;
  return size;
}

#if defined(__x86_64__)

// Bit k of each result byte: the byte's low nibble and its high nibble are both in class k.
__attribute__((target("avx2"))) inline __m256i classes(__m256i bytes, __m256i low, __m256i high) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // The shuffle indexes within each 128-bit lane, which is why the 16-entry tables are broadcast
  // into both lanes before the scan.
  const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble));
  const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
  return _mm256_and_si256(lo, hi);
}

__attribute__((target("avx2"))) inline std::uint32_t members(__m256i bytes, __m256i low, __m256i high) {
  // Bytes in no class compare equal to zero and set their mask bit; inverting leaves one bit per
  // member, the lowest bit for the lowest address.
  const __m256i none = _mm256_cmpeq_epi8(classes(bytes, low, high), _mm256_setzero_si256());
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

__attribute__((target("avx2"))) std::size_t avx2(const char* p, std::size_t from, std::size_t size,
                                                  const ByteSet& set) {
  const __m128i low128 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.low.data()));
  const __m128i high128 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.high.data()));
  const __m256i low = _mm256_broadcastsi128_si256(low128);
  const __m256i high = _mm256_broadcastsi128_si256(high128);
  std::size_t i = from;
  // 64 bytes a step while nothing is found, then the 32-byte half that holds the first member.
  for (; i + 64 <= size; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i any = _mm256_or_si256(classes(a, low, high), classes(b, low, high));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; i + 32 <= size; i += 32) {
    const std::uint32_t found = members(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), low, high);
    // The count of trailing zeros is the member's offset in the block: found = 0b1000 gives i + 3.
    if (found) return i + static_cast<std::size_t>(__builtin_ctz(found));
  }
  // Fewer than 32 bytes remain here.
  return bytewise(p, i, size, set);
}

const bool kAvx2 = find_is_vectorised();

#endif

}  // namespace

std::size_t find(std::string_view text, std::size_t from, const ByteSet& set) {
  if (from >= text.size()) return text.size();
#if defined(__x86_64__)
  if (kAvx2) return avx2(text.data(), from, text.size(), set);
#endif
  return bytewise(text.data(), from, text.size(), set);
}

std::size_t find_bytewise(std::string_view text, std::size_t from, const ByteSet& set) {
  if (from >= text.size()) return text.size();
  return bytewise(text.data(), from, text.size(), set);
}

bool find_is_vectorised() {
#if defined(__x86_64__)
  // Asked while globals are being made (kAvx2 here, digest's): set on the first call.
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
#else
  return false;
#endif
}

}  // namespace zembrit::byte_scan
