#include "types/document.h"

namespace zembrit {

Document Document::from_stored_path(std::string path, std::string mime_type) {
  Document d;
  d.url = "file://" + path;  // plain concatenation: the stored path is kept as it is
  d.path = std::move(path);
  d.mime_type = std::move(mime_type);
  return d;
}

}  // namespace zembrit
