#pragma once
// The documents handed to the user script's hooks, by job id: job execution puts each job's
// document in, the script operations read and replace it.

#include <cstdint>
#include <map>
#include <mutex>

#include "types/document.h"

namespace zembrit {

struct DocumentMap {
  std::mutex mutex;
  std::map<std::int64_t, Document> map;
};

}  // namespace zembrit
