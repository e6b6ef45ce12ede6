#include "page_group.h"

#include <cstring>

namespace fpdf {
namespace {

// Resources nested deeper than this, or more dictionaries than this in all, keep the group.
constexpr int kMaxDepth = 16;
constexpr int kMaxDictionaries = 4096;

bool is_normal_blend(fz_context* ctx, pdf_obj* mode) {
  if (!mode) return true;
  if (pdf_is_array(ctx, mode)) {
    // A list of modes: the first one the reader knows is used; all must be Normal to be sure.
    const int n = pdf_array_len(ctx, mode);
    for (int i = 0; i < n; ++i) {
      if (!is_normal_blend(ctx, pdf_array_get(ctx, mode, i))) return false;
    }
    return true;
  }
  return pdf_name_eq(ctx, mode, PDF_NAME(Normal)) || std::strcmp(pdf_to_name(ctx, mode), "Compatible") == 0;
}

struct Scan {
  fz_context* ctx;
  int dictionaries = 0;

  // True when the resources (and what they reach) may blend with something other than Normal.
  bool may_blend(pdf_obj* resources, int depth) {
    if (!resources) return false;
    if (depth > kMaxDepth || ++dictionaries > kMaxDictionaries) return true;

    pdf_obj* states = pdf_dict_get(ctx, resources, PDF_NAME(ExtGState));
    for (int i = 0, n = pdf_dict_len(ctx, states); i < n; ++i) {
      if (!is_normal_blend(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, states, i), PDF_NAME(BM)))) return true;
    }
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    for (int i = 0, n = pdf_dict_len(ctx, xobjects); i < n; ++i) {
      pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
      if (pdf_name_eq(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Form)) &&
          may_blend(pdf_dict_get(ctx, xobject, PDF_NAME(Resources)), depth + 1)) {
        return true;
      }
    }
    pdf_obj* patterns = pdf_dict_get(ctx, resources, PDF_NAME(Pattern));
    for (int i = 0, n = pdf_dict_len(ctx, patterns); i < n; ++i) {
      pdf_obj* pattern = pdf_dict_get_val(ctx, patterns, i);
      if (!is_normal_blend(ctx, pdf_dict_getp(ctx, pattern, "ExtGState/BM"))) return true;
      if (may_blend(pdf_dict_get(ctx, pattern, PDF_NAME(Resources)), depth + 1)) return true;
    }
    pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    for (int i = 0, n = pdf_dict_len(ctx, fonts); i < n; ++i) {
      pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
      if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3)) &&
          may_blend(pdf_dict_get(ctx, font, PDF_NAME(Resources)), depth + 1)) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

void drop_needless_page_group(fz_context* ctx, pdf_page* page) {
  if (!page->transparency) return;
  bool needless = false;
  fz_var(needless);
  fz_try(ctx) {
    pdf_obj* group = pdf_dict_get(ctx, page->obj, PDF_NAME(Group));
    pdf_obj* space = pdf_dict_get(ctx, group, PDF_NAME(CS));
    const bool rgb = !space || pdf_name_eq(ctx, space, PDF_NAME(DeviceRGB));
    // A knockout group changes how its own objects cover each other: keep it.
    const bool knockout = pdf_dict_get_bool(ctx, group, PDF_NAME(K));
    needless = rgb && !knockout && !Scan{ctx}.may_blend(pdf_page_resources(ctx, page), 0);
  }
  fz_catch(ctx) { needless = false; }
  if (needless) page->transparency = 0;
}

}  // namespace fpdf
