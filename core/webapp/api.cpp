// The read-only JSON API: service status, printers and presets.

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "database/database.h"
#include "log/log.h"
#include "webapp/handlers.h"

namespace zembrit::webapp {
namespace {

constexpr std::string_view kTarget = "zembrit::webapp";
using Json = nlohmann::ordered_json;

HttpResponse json_reply(const Json& body) {
  return text_reply(200, "application/json",
                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Json printers_json(const AppContext& ctx) { return Printer::list_to_json(ctx.printers_snapshot()); }

// The presets as a JSON array; a failed read is logged and answered 500.
std::optional<Json> presets_json(const AppContext& ctx) {
  auto presets = database::get_presets(ctx.db);
  if (!presets) {
    log::error(kTarget, "Failed to read presets from database: {}", presets.error());
    return std::nullopt;
  }
  return PrintPreset::list_to_json(*presets);
}

}  // namespace

HttpResponse index() {
  Json body = Json::object();
  body["status"] = "ok";
  body["message"] = "Vorediv service is running";
  return json_reply(body);
}

HttpResponse hello() { return text_reply(200, "text/html; charset=utf-8", "<h1>Hello, World!</h1>"); }

HttpResponse printers(const AppContext& ctx) {
  Json body = Json::object();
  body["printers"] = printers_json(ctx);
  return json_reply(body);
}

HttpResponse presets(const AppContext& ctx) {
  auto list = presets_json(ctx);
  if (!list) return status_reply(500);
  Json body = Json::object();
  body["presets"] = std::move(*list);
  return json_reply(body);
}

HttpResponse presets_and_printers(const AppContext& ctx) {
  auto list = presets_json(ctx);
  if (!list) return status_reply(500);
  Json body = Json::object();
  body["presets"] = std::move(*list);
  body["printers"] = printers_json(ctx);
  return json_reply(body);
}

}  // namespace zembrit::webapp
