#pragma once
// Log lines held back on one thread and written later by another.
//
// While a HeldLines lives on a thread, the records that thread logs are kept in it instead of
// being written. Another thread writes them later with `replay`, as its own lines: with its spans
// and its thread number. Work done ahead on a helper thread so logs in the place it has in the
// sequence of work.
//
//   std::vector<log::Record> lines;
//   { log::HeldLines held; render(page); lines = held.take(); }   // on the helper thread
//   log::replay(std::move(lines));                                 // later, on the caller's

#include <vector>

#include "log/log.h"

namespace zembrit::log {

class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  std::vector<Record> take() { return std::move(records_); }

 private:
  std::vector<Record> records_;
  std::vector<Record>* previous_;
};

void replay(std::vector<Record> records);

}  // namespace zembrit::log
