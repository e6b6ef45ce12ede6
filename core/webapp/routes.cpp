// The service's routing table.

#include "ipp/message.h"
#include "webapp/deps.h"
#include "webapp/handlers.h"
#include "webapp/ipp_endpoint.h"
#include "webapp/service.h"

namespace zembrit::webapp {
namespace {

template <class F>
Handler sync_handler(F f) {
  return [f = std::move(f)](HttpRequest) -> boost::asio::awaitable<HttpResponse> { co_return f(); };
}

// POST "/api/print": the reply holds the request's ticket of the submissions that Quit waits for
// until it has been written.
boost::asio::awaitable<HttpResponse> answered_print(std::shared_ptr<const WebappDeps> deps, HttpRequest request) {
  auto ticket = std::move(request.ticket);
  HttpResponse reply = co_await print(*deps, std::move(request));
  reply.held_until_sent = std::move(ticket);
  co_return reply;
}

// The IPP endpoint: the requests that may save a job (Print-Job, Send-Document) keep their
// ticket until their answer has been written; the others let it go at once, so that Quit never
// waits for a reply that a peer does not read.
boost::asio::awaitable<HttpResponse> answered_ipp(std::shared_ptr<const WebappDeps> deps, HttpRequest request) {
  auto ticket = std::move(request.ticket);
  const std::string& body = request.body;
  const unsigned code = body.size() >= 4 ? (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]) : 0;
  if (code != ipp::op::print_job && code != ipp::op::send_document) ticket.reset();
  HttpResponse reply = co_await handle_ipp_request(*deps, std::move(request));
  reply.held_until_sent = std::move(ticket);
  co_return reply;
}

// Print submissions whose body is still arriving at Quit: refused, nothing saved.
std::shared_ptr<const Route::Answered> answered_at_quit(const WebappDeps& deps, HttpResponse (*at_quit)()) {
  return std::make_shared<const Route::Answered>(Route::Answered{deps.print_replies, deps.quit, at_quit});
}

}  // namespace

Router build_routes(std::shared_ptr<const WebappDeps> deps, const ServeOptions& options) {
  auto printer_list = std::make_shared<PrinterListCache>();
  // Each handler holds the deps (or the one handle it uses); a request copies none of them.
  std::shared_ptr<const PrinterRegistry> registry = deps->printers;
  Router api;
  auto add_api = [&api](std::string method, std::string path, Handler handler) {
    Route route;
    route.method = std::move(method);
    route.path = std::move(path);
    route.handler = std::move(handler);
    route.logged = true;
    api.add(std::move(route));
  };
  add_api("GET", "/", sync_handler([] { return index(); }));
  add_api("GET", "/hello", sync_handler([] { return hello(); }));
  add_api("GET", "/printers",
          sync_handler([registry, printer_list] { return printers(*registry, *printer_list); }));
  add_api("GET", "/presets", sync_handler([deps] { return presets(deps->db); }));
  add_api("GET", "/presets_and_printers",
          sync_handler([deps, printer_list] { return presets_and_printers(*deps, *printer_list); }));
  {
    Route route;
    route.method = "POST";
    route.path = "/print";
    route.handler = [deps](HttpRequest request) { return answered_print(deps, std::move(request)); };
    route.check_head = check_json_content_type;
    route.answered = answered_at_quit(*deps, [] { return status_reply(503); });
    route.logged = true;
    api.add(std::move(route));
  }

  Router root;
  {
    Route route;
    route.method = "POST";
    route.path = "/printers/:printer_name";
    route.handler = options.ipp_handler;
    route.check_head = refuse_ipp_head;
    route.answered = answered_at_quit(*deps, [] {
      return text_reply(503, kPlainText, "The program is quitting: the request was not served");
    });
    if (!route.handler)
      route.handler = [deps](HttpRequest request) { return answered_ipp(deps, std::move(request)); };
    root.add(std::move(route));
  }
  {
    Route route;
    route.method = "GET";
    route.path = "/oauth/callback";
    route.handler = [deps, timeout = options.oauth_send_timeout](HttpRequest request) {
      return oauth_callback(deps->sign_in, std::move(request), timeout);
    };
    root.add(std::move(route));
  }
  root.mount("/api", std::move(api));
  {
    Route route;
    route.method = "POST";
    route.path = "/test";
    route.handler = [deps, timeout = options.bridge_timeout](HttpRequest request) {
      return test_bridge(*deps, std::move(request), timeout);
    };
    route.body_error = [](std::string_view) { return status_reply(500); };
    root.add(std::move(route));
  }
  return root;
}

}  // namespace zembrit::webapp
