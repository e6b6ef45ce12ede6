#pragma once
// URL-friendly slugs: ASCII lower-case letters and digits in runs joined by single "-".

#include <string>
#include <string_view>

namespace zembrit::slug {

// Transliterates to ASCII (ICU "Any-Latin; Latin-ASCII"; characters it cannot render count as
// separators), lower-cases, and joins the runs of a-z and 0-9 with "-", none at either end.
std::string slugify(std::string_view text);

}  // namespace zembrit::slug
