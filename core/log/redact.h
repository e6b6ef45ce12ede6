#pragma once
// How values appear in log lines: documents and secrets stay out of the log.
//
//   log::redacted("data:application/pdf;base64,JVBERi0...")  // "data:application/pdf;base64,<1398101 bytes>"
//   log::redacted("https://cdn.example/a.pdf?sig=abc#p2")     // "https://cdn.example/a.pdf"
//   log::redacted("http://u:pw@h/a;jsessionid=s/b.pdf")       // "http://h/a/b.pdf"
//   log::redacted(std::string(5000, 'x'))                     // the first 1024 bytes, then "...<5000 bytes>"
//
// Every URL inside the text is rewritten: a data: URL keeps its media type and shows the length
// of its body instead of the body, which runs to the end of the value (white space included: to
// the end of the text, or to the closing quote of a quoted value); any other URL ("scheme://...",
// and "http:host/..." without "//") loses its user info, its path parameters (";" to the end of
// a segment, but in file URLs), its query and its fragment.
// Then a value longer than kValueLimit bytes is cut there (at a character boundary) and its
// full length noted. Every log event's message, fields and span fields pass through this
// before any sink sees them (log::emit), so call sites need nothing of their own; the debug
// texts of records (types/debug.h) apply it to each text they hold, before quoting it.

#include <cstddef>
#include <string>
#include <string_view>

namespace zembrit::log {

inline constexpr std::size_t kValueLimit = 1024;

// URLs rewritten, then cut at kValueLimit.
void append_redacted(std::string& out, std::string_view value);
std::string redacted(std::string_view value);

// `value` is one URL, whatever characters it holds (white space, quotes, "<", control
// characters): it loses its user info, path parameters, query and fragment up to its end, not
// just up to the first character that would end a URL inside a text, then it is cut at
// kValueLimit. For values known to be URLs, such as a document's url:
//   log::redacted_url("http://us er:PW@h/a.pdf?sig=a SECRET")   // "http://h/a.pdf"
// A value that does not start as a URL ("scheme://", or "http:" and the other special schemes)
// is redacted as a text.
void append_redacted_url(std::string& out, std::string_view value);
std::string redacted_url(std::string_view value);

// URLs rewritten only (for texts made of values that were each cut already).
void append_redacted_urls(std::string& out, std::string_view text);

// `text` up to its first ";", "?" or "#": for values cut out of a URL, such as a web document's
// path (the URL's last segment with its parameters and query).
std::string_view without_query(std::string_view text);

}  // namespace zembrit::log
