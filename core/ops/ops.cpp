#include "ops/ops.h"

#include "async/channel.h"
#include "async/spawn.h"
#include "base/integer.h"
#include "database/database.h"
#include "js/sources.h"
#include "log/log.h"
#include "ops/log_target.h"
#include "ops/worker.h"
#include "script/record_values.h"
#include "script/v8_text.h"
#include "types/blob_store.h"
#include "types/debug.h"
#include "types/events.h"
#include "types/job_status.h"
#include "types/url.h"

namespace zembrit::ops {

namespace {

namespace asio = boost::asio;

using script::Completion;
using script::Op;
using script::OpArgs;
using script::OpError;
using script::OpResult;
using script::Scope;

using DepsPtr = std::shared_ptr<const ScriptDeps>;
using SenderPtr = std::shared_ptr<async::Mutex<async::Sender<PrintJob>>>;

Op tracing(std::string name, log::Level level) {
  return Op::sync(std::move(name), [level](OpArgs& args) -> OpResult<> {
    if (log::enabled(level, kTarget)) log::write(level, kTarget, "{}", args.text(0));
    return v8::Undefined(args.isolate());
  });
}

OpError type_error(const Error& error) { return OpError::type_error(error.message); }

// An id argument as text: a string as it is, a BigInt (the form of ids beyond 2^53) in decimal,
// any other value the empty text.
std::string id_argument(OpArgs& args, int index) {
  if (!args[index]->IsBigInt()) return args.text(index);
  return script::utf8(args.isolate(), args[index]);
}

// --- print options and documents ---------------------------------------------------------------

OpResult<> get_print_options(OpArgs& args) {
  auto current = args.state().get<std::shared_ptr<CurrentPrintOptions>>();
  if (!current || !*current) return std::unexpected(OpError::error("Failed to get print options from state"));
  PrintOptions copy;
  {
    std::lock_guard lock((*current)->mutex);
    copy = (*current)->options;
  }
  return script::to_value(args.context(), copy);
}

OpResult<> set_print_options(OpArgs& args) {
  auto options = script::print_options_from_value(args.context(), args[0]);
  if (!options) return std::unexpected(type_error(options.error()));
  auto current = args.state().get<std::shared_ptr<CurrentPrintOptions>>();
  if (!current || !*current) return std::unexpected(OpError::error("Failed to get print options from state"));
  {
    std::lock_guard lock((*current)->mutex);
    (*current)->options = std::move(*options);
  }
  return v8::Undefined(args.isolate());
}

OpResult<> get_document(OpArgs& args) {
  auto documents = args.state().get<std::shared_ptr<DocumentMap>>();
  if (!documents || !*documents) return std::unexpected(OpError::error("Failed to get documents from state"));
  std::string id_text = args.text(0);
  auto id = parse_i64(id_text);
  if (!id) return std::unexpected(OpError::error(id.error()));
  // Bytes that the script heap cannot hold as a list (8 bytes of heap each; the same bound as for
  // the hooks' job) are left out rather than ending the runtime.
  v8::HeapStatistics heap;
  args.isolate()->GetHeapStatistics(&heap);
  const std::size_t data_limit = heap.heap_size_limit() / 32;
  std::optional<Document> found;
  std::size_t left_out = 0;
  {
    std::lock_guard lock((*documents)->mutex);
    auto it = (*documents)->map.find(*id);
    if (it != (*documents)->map.end()) {
      const Document& stored = it->second;
      if (stored.data && stored.data->size() > data_limit) {
        left_out = stored.data->size();
        found = Document{stored.url, stored.path, std::nullopt, stored.mime_type};
      } else {
        found = stored;
      }
    }
  }
  if (!found) return std::unexpected(OpError::error("Document " + id_text + " not found"));
  auto value = script::to_value(args.context(), *found);
  if (left_out > 0) {
    log::warn(kTarget, "Document {} has {} bytes, more than the {} bytes that the script heap can hold as a list: "
              "it is given without its data", id_text, left_out, data_limit);
    // A failed delete leaves the data in the copy the script gets: nothing more to do about it.
    if (value->IsObject()) (void)value.As<v8::Object>()->Delete(args.context(), args.scope().string("data")).FromMaybe(false);
  }
  return value;
}

OpResult<> set_document(OpArgs& args) {
  auto document = script::document_from_value(args.context(), args[1]);
  if (!document) return std::unexpected(type_error(document.error()));
  auto documents = args.state().get<std::shared_ptr<DocumentMap>>();
  if (!documents || !*documents) return std::unexpected(OpError::error("Failed to get documents from state"));
  auto id = parse_i64(args.text(0));
  if (!id) return std::unexpected(OpError::error(id.error()));
  {
    std::lock_guard lock((*documents)->mutex);
    (*documents)->map.insert_or_assign(*id, std::move(*document));
  }
  return v8::Undefined(args.isolate());
}

// --- asynchronous operations -------------------------------------------------------------------

// Runs `work` on the engine's executor and settles the script's promise with its outcome.
template <class T>
void run_async(const WorkerActivity& activity, Completion done, asio::awaitable<Result<T>> work) {
  auto executor = activity.executor();
  if (!executor) {
    done.reject("The script worker has not been started by the job thread");
    return;
  }
  async::spawn(*executor, std::move(work), [done](std::exception_ptr thrown, Result<T> outcome) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        done.reject(fmt::format("Internal error: {}", e.what()));
      } catch (...) {
        done.reject("Internal error");
      }
      return;
    }
    if (!outcome) {
      done.reject(outcome.error().message);
      return;
    }
    if constexpr (std::is_void_v<T>) {
      done.resolve();
    } else {
      done.resolve([value = std::move(*outcome)](Scope& scope) { return script::to_value(scope.context(), value); });
    }
  });
}

Result<DepsPtr> deps_of(const std::optional<DepsPtr>& deps) {
  if (!deps || !*deps) return fail("Failed to get AppContext from state");
  return *deps;
}

Result<SenderPtr> sender_of(const std::optional<SenderPtr>& sender) {
  if (!sender || !*sender) return fail("Failed to get print job sender from state");
  return *sender;
}

constexpr std::string_view kQueueFull = "Failed to send print job: queue is full";

// Sends a copy of `job` on the print queue. While a hook call runs, the job loop is waiting for
// it and nothing drains the queue: a full queue then fails at once instead of waiting forever.
// Nor does the hook's job wait for the sender's lock, whose holder may be another producer
// waiting for room that only the loop can make: it is offered to the channel directly, which
// never waits and still lets no job pass one that is waiting.
asio::awaitable<Result<>> queue_job(SenderPtr sender, PrintJob job, std::shared_ptr<WorkerActivity> activity) {
  if (activity->hook_calls.load() > 0) {
    auto sent = sender->unguarded().try_send(std::move(job));
    if (!sent) {
      co_return fail(sent.error().error == async::TrySendError::Full
                         ? std::string(kQueueFull)
                         : std::string("Failed to send print job: ") + std::string(async::kChannelClosed));
    }
    co_return Result<>{};
  }
  auto guard = co_await sender->lock();
  auto sent = co_await guard->send(std::move(job));
  if (!sent) co_return std::unexpected(sent.error().context("Failed to send print job: "));
  co_return Result<>{};
}

// Sends the saved job; a job refused for a full queue will never be printed, so its row is
// marked "failed" with that error rather than left waiting in the job list.
asio::awaitable<Result<>> queue_saved_job(const ScriptDeps& deps, SenderPtr sender, const PrintJob& job,
                                          std::shared_ptr<WorkerActivity> activity) {
  auto send = queue_job(std::move(sender), job, std::move(activity));
  auto queued = co_await std::move(send);
  if (queued && job.status == job_status::kPending) {
    // On the queue, a "pending" row would look like a job kept for confirmation and be left
    // alone by the recovery at the next start: the row says "queued" unless the loop got further.
    Result<int> marked = fail("");
    {
      auto db = deps.db.lock();
      marked = db->execute("UPDATE print_jobs SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                           std::string(job_status::kQueued), db.now_text(), job.id, std::string(job_status::kPending));
    }
    if (!marked) log::warn(kTypesTarget, "Failed to record print job {} as queued: {}", job.id, marked.error().message);
  }
  if (!queued && queued.error().message == kQueueFull) {
    Result<int> updated = fail("");
    {
      auto db = deps.db.lock();
      updated = db->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ?",
                            std::string(job_status::kFailed), std::string(kQueueFull), db.now_text(), job.id);
    }
    if (!updated) {
      log::error(kTypesTarget, "Failed to record print job {} as failed (error: {}): {}", job.id, kQueueFull,
                 updated.error().message);
    }
  }
  co_return queued;
}

// The document's blob name (and, for file and data documents, its content in the blob store).
Result<> name_and_store(const ScriptDeps& deps, Document& document) {
  auto parsed = url::Url::parse(document.url);
  if (!parsed) return std::unexpected(parsed.error().context("Failed to parse URL: "));
  auto name = document::blob_file_name(*parsed);
  if (!name) return std::unexpected(name.error().context("Failed to parse URL: "));
  document.path = *name;
  if (auto stored = document::store(document, deps.blobs_dir); !stored) {
    return std::unexpected(stored.error().context("Failed to store document: "));
  }
  return {};
}

// The first steps of both job-creating operations: a document is given, the engine's deps and
// the queue's sender are in the worker state, the document is named (and stored) in the blob store.
Result<std::pair<DepsPtr, SenderPtr>> prepare_job(PrintJob& job, const std::optional<DepsPtr>& deps_slot,
                                                   const std::optional<SenderPtr>& sender_slot) {
  if (job.document.url.empty() && job.document.path.empty()) return fail("Invalid document path or URL");
  DepsPtr deps = ZEMBRIT_TRY(deps_of(deps_slot));
  SenderPtr sender = ZEMBRIT_TRY(sender_of(sender_slot));
  ZEMBRIT_TRY(name_and_store(*deps, job.document));
  return std::pair{std::move(deps), std::move(sender)};
}

asio::awaitable<Result<PrintJob>> create_print_job(PrintJob job, std::optional<DepsPtr> deps_slot,
                                                   std::optional<SenderPtr> sender_slot,
                                                   std::shared_ptr<WorkerActivity> activity) {
  ZEMBRIT_CO_TRY_ASSIGN(auto ends, prepare_job(job, deps_slot, sender_slot));
  auto deps = &ends.first;
  auto sender = &ends.second;
  // A created job is always a new one: an id or cloud job id carried over from a hook's own job
  // (`{ ...job }`) would otherwise overwrite the stored job it names.
  job.id = 0;
  job.cloud_job_id.reset();
  if (auto saved = database::save_print_job((*deps)->db, job); !saved) {
    co_return std::unexpected(saved.error().context("Failed to save print job: "));
  }
  log::debug(kTypesTarget, "Print job created successfully: {}", job);
  ZEMBRIT_CO_TRY(co_await queue_saved_job(**deps, *sender, job, activity));
  co_return job;
}

// The printer a cloud job prints on: the named one, else the default preset's, else the default.
Result<Printer> choose_printer(const ScriptDeps& deps, const PrintJob& job) {
  auto named = database::get_printer_by_name(deps.db, job.printer_name);
  if (!named) return std::unexpected(named.error().context("Failed to get printer from database: "));
  if (*named) {
    log::debug(kTypesTarget, "Using specified printer: {}", (*named)->name);
    return std::move(**named);
  }
  log::debug(kTypesTarget, "Printer {} not found, trying to use default preset's printer", job.printer_name);
  auto presets = database::get_presets(deps.db);
  if (!presets) return std::unexpected(presets.error().context("Failed to get presets from database: "));
  for (const auto& preset : *presets) {
    if (!preset.is_default) continue;
    if (!preset.printer) return fail("Default preset has no printer");
    auto printer = database::get_printer_by_name(deps.db, *preset.printer);
    if (!printer) return std::unexpected(printer.error().context("Failed to get default preset's printer from database: "));
    if (!*printer) return failf("Default preset's printer {} not found in database", *preset.printer);
    return std::move(**printer);
  }
  for (const auto& candidate : deps.printers->snapshot()) {
    if (!candidate.is_default) continue;
    auto printer = database::get_printer_by_name(deps.db, candidate.name);
    if (!printer) return std::unexpected(printer.error().context("Failed to get default printer from database: "));
    if (!*printer) return failf("Default printer {} not found in database", candidate.name);
    return std::move(**printer);
  }
  return fail("No default printer found");
}

asio::awaitable<Result<PrintJob>> find_or_create(std::string id_text, PrintJob job, std::optional<DepsPtr> deps_slot,
                                                 std::optional<SenderPtr> sender_slot,
                                                 std::shared_ptr<WorkerActivity> activity) {
  ZEMBRIT_CO_TRY_ASSIGN(auto ends, prepare_job(job, deps_slot, sender_slot));
  auto deps = &ends.first;
  auto sender = &ends.second;
  ZEMBRIT_CO_TRY_ASSIGN(const Printer printer, choose_printer(**deps, job));
  job.printer_name = printer.name;
  job.printer_id = printer.id;
  log::debug(kTypesTarget, "Using printer: {} (id: {})", printer.name, printer.id);
  auto cloud_id = parse_i64(id_text);
  if (!cloud_id) co_return fail(cloud_id.error());
  auto stored = database::find_or_create_by_cloud_job_id((*deps)->db, *cloud_id, job);
  if (!stored) co_return std::unexpected(stored.error().context("Failed to save print job: "));
  if (!stored->new_record) co_return std::move(*stored);
  log::trace(kTypesTarget, "Print job created successfully: {}", *stored);
  ZEMBRIT_CO_TRY(co_await queue_saved_job(**deps, *sender, *stored, activity));
  co_return std::move(*stored);
}

// Signs out: the OAuth callback routine records the (empty) code as the token and tells the
// sign-in handling; signed out then means no token at all, not an empty one.
asio::awaitable<Result<>> unauthorized(DepsPtr deps) {
  deps->token->set(std::nullopt);
  auto send = send_oauth_callback(*deps->token, deps->oauth_callbacks, std::string(), std::nullopt);
  (void)co_await std::move(send);
  deps->token->set(std::nullopt);
  co_return Result<>{};
}

// An asynchronous operation without arguments that works on the engine's deps.
Op with_deps(std::string name, std::function<void(const DepsPtr&, Completion)> body) {
  return Op::async(std::move(name), [body = std::move(body)](OpArgs& args, Completion done) -> OpResult<void> {
    auto deps = deps_of(args.state().get<DepsPtr>());
    if (!deps) {
      done.reject(deps.error().message);
    } else {
      body(*deps, std::move(done));
    }
    return {};
  });
}

}  // namespace

void WorkerActivity::set_executor(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (!executor_) executor_ = executor;
}

std::optional<asio::any_io_executor> WorkerActivity::executor() const {
  std::lock_guard lock(mutex_);
  return executor_;
}

script::Extension zembrit_extension(std::shared_ptr<WorkerActivity> activity) {
  script::Extension ext;
  ext.name = "zembrit";
  auto deps_slot = [](OpArgs& args) { return args.state().get<DepsPtr>(); };
  ext.ops = {
      tracing("op_tracing_trace", log::Level::Trace),
      tracing("op_tracing_debug", log::Level::Debug),
      tracing("op_tracing_info", log::Level::Info),
      tracing("op_tracing_warn", log::Level::Warn),
      tracing("op_tracing_error", log::Level::Error),
      Op::sync("op_get_print_options", get_print_options),
      Op::sync("op_set_print_options", set_print_options),
      Op::sync("op_get_document", get_document),
      Op::sync("op_set_document", set_document),
      Op::async("op_create_print_job",
                [=](OpArgs& args, Completion done) -> OpResult<void> {
                  auto job = script::print_job_from_value(args.context(), args[0]);
                  if (!job) return std::unexpected(type_error(job.error()));
                  run_async(*activity, done,
                            create_print_job(std::move(*job), deps_slot(args), args.state().get<SenderPtr>(), activity));
                  return {};
                }),
      Op::async("op_find_or_create_by_cloud_job_id",
                [=](OpArgs& args, Completion done) -> OpResult<void> {
                  auto job = script::print_job_from_value(args.context(), args[1]);
                  if (!job) return std::unexpected(type_error(job.error()));
                  run_async(*activity, done,
                            find_or_create(id_argument(args, 0), std::move(*job), deps_slot(args),
                                           args.state().get<SenderPtr>(), activity));
                  return {};
                }),
      with_deps("op_get_printers",
                 [](const DepsPtr& deps, Completion done) {
                   done.resolve([printers = deps->printers->snapshot()](Scope& scope) {
                     return script::to_value(scope.context(), printers);
                   });
                 }),
      with_deps("op_get_endpoint",
                 [](const DepsPtr& deps, Completion done) {
                   done.resolve([endpoint = deps->endpoint](Scope& scope) -> v8::Local<v8::Value> {
                     return scope.string(endpoint);
                   });
                 }),
      with_deps("op_get_oauth_token",
                 [](const DepsPtr& deps, Completion done) {
                   script::OAuthToken token{deps->token->get().value_or(std::string())};
                   done.resolve([token](Scope& scope) { return script::to_value(scope.context(), token); });
                 }),
      with_deps("op_unauthorized",
                 [activity](const DepsPtr& deps, Completion done) {
                   run_async(*activity, done, unauthorized(deps));
                 }),
      with_deps("op_cloud_print_established",
                 [](const DepsPtr& deps, Completion done) {
                   deps->events.send(CloudPrintEvent::Established{""});
                   done.resolve();
                 }),
      with_deps("op_cloud_print_disconnected",
                 [](const DepsPtr& deps, Completion done) {
                   deps->events.send(CloudPrintEvent::Disconnected{""});
                   done.resolve();
                 }),
  };
  ext.scripts.push_back({"ext:zembrit/src/js/runtime.js", std::string(js::source("runtime.js").value_or(""))});
  return ext;
}

}  // namespace zembrit::ops
