#pragma once
// A script worker for tests: records every hook call and runs, per event, a small C++ stand-in
// for a hook (changing the print options cell or the documents map as script operations would).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "executor/executor.h"

namespace zembrit::executor::test {

struct HookCall {
  std::string event;
  std::int64_t job_id = 0;
  std::optional<std::string> extra;
  PrintJob job;
};

class FakeWorker : public ScriptWorker {
 public:
  using Hook = std::function<Result<void>(FakeWorker&, const PrintJob&)>;

  explicit FakeWorker(std::shared_ptr<DocumentMap> documents, std::set<std::string> offered = {})
      : documents_(std::move(documents)), offered_(std::move(offered)) {}

  // What the event's hook does; without one a hook succeeds and changes nothing.
  void on(std::string event, Hook hook) { hooks_[std::move(event)] = std::move(hook); }

  boost::asio::awaitable<Result<std::set<std::string>>> load_handler(std::string root_url) override {
    loaded_from = root_url;
    co_return offered_;
  }
  boost::asio::awaitable<Result<void>> call_hook(const PrintJob& job, std::string event,
                                                std::optional<std::string> extra) override {
    calls.push_back({event, job.id, extra, job});
    auto it = hooks_.find(event);
    if (it == hooks_.end() || !it->second) co_return Result<void>{};
    co_return it->second(*this, job);
  }
  void begin_job(const PrintOptions& options) override {
    ++jobs_begun;
    options_ = options;
  }
  PrintOptions print_options() override { return options_; }

  // What the script operations would do.
  PrintOptions& options() { return options_; }
  void set_document(std::int64_t id, Document document) {
    std::lock_guard lock(documents_->mutex);
    documents_->map.insert_or_assign(id, std::move(document));
  }
  Document document(std::int64_t id) {
    std::lock_guard lock(documents_->mutex);
    return documents_->map.at(id);
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.event);
    return out;
  }

  std::vector<HookCall> calls;
  std::string loaded_from;
  int jobs_begun = 0;

 private:
  std::shared_ptr<DocumentMap> documents_;
  std::set<std::string> offered_;
  std::map<std::string, Hook> hooks_;
  PrintOptions options_;
};

}  // namespace zembrit::executor::test
