// The read-only JSON API: service status, printers and presets.

#include "database/database.h"
#include "log/log.h"
#include "webapp/handlers.h"
#include "webapp/json_text.h"
#include "webapp/log_target.h"

namespace zembrit::webapp {
namespace {

// Room for a typical list reply, so that writing it seldom reallocates.
constexpr std::size_t kReplyReserve = 16 * 1024;

std::string reply_start(std::string_view opening) {
  std::string body;
  body.reserve(kReplyReserve);
  body += opening;
  return body;
}

HttpResponse json_reply(std::string body) { return text_reply(200, "application/json", std::move(body)); }

// The presets; a failed read is logged (and answered 500 by the caller).
std::optional<std::vector<PrintPreset>> read_presets(const database::Database& db) {
  auto presets = database::get_presets(db);
  if (!presets) {
    log::error(kTarget, "Failed to read presets from database: {}", presets.error());
    return std::nullopt;
  }
  return std::move(*presets);
}

}  // namespace

std::shared_ptr<const std::string> PrinterListCache::json(const PrinterRegistry& registry) {
  const std::uint64_t seen = registry.generation();
  {
    std::lock_guard lock(mutex_);
    if (json_ && generation_ == seen) return json_;
  }
  auto text = std::make_shared<std::string>();
  text->reserve(kReplyReserve);
  json_text::append_printers(*text, registry.snapshot());
  // Kept only when no write came between: then the text is that of generation `seen`.
  if (registry.generation() == seen) {
    std::lock_guard lock(mutex_);
    json_ = text;
    generation_ = seen;
  }
  return text;
}

HttpResponse index() {
  return json_reply(R"({"status":"ok","message":"Vorediv service is running"})");
}

HttpResponse hello() { return text_reply(200, "text/html; charset=utf-8", "<h1>Hello, World!</h1>"); }

HttpResponse printers(const PrinterRegistry& registry, PrinterListCache& cache) {
  std::string body = reply_start(R"({"printers":)");
  body += *cache.json(registry);
  return json_reply(std::move(body += '}'));
}

HttpResponse presets(const database::Database& db) {
  auto list = read_presets(db);
  if (!list) return status_reply(500);
  std::string body = reply_start(R"({"presets":)");
  json_text::append_presets(body, *list);
  return json_reply(std::move(body += '}'));
}

HttpResponse presets_and_printers(const WebappDeps& deps, PrinterListCache& cache) {
  auto list = read_presets(deps.db);
  if (!list) return status_reply(500);
  std::string body = reply_start(R"({"presets":)");
  json_text::append_presets(body, *list);
  body += R"(,"printers":)";
  body += *cache.json(*deps.printers);
  return json_reply(std::move(body += '}'));
}

}  // namespace zembrit::webapp
