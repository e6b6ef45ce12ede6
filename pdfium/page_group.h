#pragma once
// Pages drawn without their page group where the group cannot change a pixel.
//
// A page with a /Group entry is drawn by MuPDF into a page-sized transparency group that is then
// put over the page: one more page of memory to clear and one more pass over it. When every
// object on the page is composited with the Normal blend mode and the group blends in RGB,
// putting the group over opaque white gives what drawing straight onto the white gives.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace fpdf {

// Draws `page` without its page group when that changes nothing: the group's colour space is
// RGB (or not given), it is no knockout group, and neither the page's resources nor the forms,
// patterns and Type 3 fonts they reach use another blend mode than Normal. Resources too deep or
// too many to check keep the group. Call after pdf_load_page, before drawing.
void drop_needless_page_group(fz_context* ctx, pdf_page* page);

}  // namespace fpdf
