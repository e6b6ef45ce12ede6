#include "webapp/ipp_endpoint.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "async/mutex.h"
#include "async/spawn.h"
#include "base/utf8.h"
#include "ipp/codec.h"
#include "log/log.h"
#include "types/url.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"
#include "webapp/deps.h"
#include "webapp/peer_turns.h"
#include "webapp/router.h"

namespace zembrit::webapp {
namespace {

// An IPP message header: version, operation-id and request-id.
constexpr std::size_t kMinRequestBytes = 8;

// The answer as bytes; an answer the encoder refuses (a value libcups cannot hold) becomes a
// bare internal-error answer rather than no answer.
std::string encode_answer(const ipp::Message& answer) {
  auto encoded = ipp::encode(answer);
  if (!encoded) {
    log::error(kIppTarget, "Failed to encode IPP response: {}", encoded.error());
    encoded = ipp::encode(ipp::Message::response(ipp::status::server_error_internal_error, answer.request_id));
  }
  if (!encoded) return {};
  return std::string(encoded->begin(), encoded->end());
}

ipp::Message not_found(const ipp::Message& request) {
  ipp::Message answer = ipp::Message::response(ipp::status::client_error_not_found, request.request_id);
  answer_in_version_of(request, answer);
  return answer;
}

// The groups of a part of an answer as bytes, each job group on its own when the part as a whole
// cannot be encoded: a job whose attributes cannot be (a value too long) is left out, with the
// others sent.
void append_groups(const ipp::Message& part, std::string& out) {
  // An encoded message is its header, its groups and the end tag (no document follows here).
  constexpr std::size_t kHeader = 8;
  auto append = [&out](const std::vector<std::uint8_t>& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()) + kHeader, bytes.size() - kHeader - 1);
  };
  if (auto encoded = ipp::encode(part)) return append(*encoded);
  ipp::Message one;
  for (const ipp::Group& group : part.groups) {
    one.groups.assign(1, group);
    if (auto encoded = ipp::encode(one))
      append(*encoded);
    else
      log::error(kIppTarget, "Left a job out of a Get-Jobs answer: {}", encoded.error());
  }
}

// The parts of a long Get-Jobs answer after its first. Each part is made while the one before is
// being sent (so the answer holds two parts at most), reading the catalogue on a thread for
// blocking calls, within a slot of the peers' catalogue reads for a peer on the network. Holds
// the peer address's turn until the listener lets it go, once the last part has been sent (or
// the connection failed): an address has one answer in memory at a time.
class ListingStream : public BodyStream {
 public:
  ListingStream(std::shared_ptr<JobListing> listing, std::shared_ptr<async::Slots> lan_reads,
                PeerTurns::Turn turn)
      : listing_(std::move(listing)), lan_reads_(std::move(lan_reads)), turn_(std::move(turn)) {}

  // Starts making the next part.
  boost::asio::awaitable<void> make_next() {
    auto ahead = std::make_shared<Ahead>();
    auto made = ahead->made.try_lock();  // a new lock: free
    ahead_ = ahead;
    async::spawn(co_await boost::asio::this_coro::executor,
                 make_part(std::move(ahead), listing_, lan_reads_, std::move(*made)), boost::asio::detached);
  }

  boost::asio::awaitable<Result<bool>> next(std::string& out) override {
    if (!ahead_) co_await make_next();
    std::shared_ptr<Ahead> ahead = std::move(ahead_);
    auto made = co_await ahead->made.lock();  // once the part is made
    Result<bool> more = std::move(ahead->more);
    out.swap(ahead->bytes);
    if (!more) {
      log::error(kIppTarget, "Failed to get print jobs from database: {}", more.error());
      co_return fail("the Get-Jobs answer was cut short: " + more.error().message);
    }
    if (*more) co_await make_next();
    co_return more;
  }

 private:
  struct Ahead {
    async::Mutex<> made;  // held until the part is made
    std::string bytes;
    Result<bool> more = false;
  };

  // A task of its own: owns what it uses, so that it may finish after the stream has gone (its
  // connection closed). The catalogue is read on a thread for blocking calls by a call that owns
  // the part, the listing and the slot itself: it refers to no frame of a task, so a server torn
  // down while a part is read leaves it nothing freed to touch.
  static boost::asio::awaitable<void> make_part(std::shared_ptr<Ahead> ahead, std::shared_ptr<JobListing> listing,
                                                std::shared_ptr<async::Slots> lan_reads,
                                                async::MutexGuard<void> made) {
    async::MutexGuard<void> slot;
    try {
      if (lan_reads) slot = co_await lan_reads->take();
    } catch (const std::exception& e) {
      ahead->more = fail(e.what());
      co_return;  // `made` unlocks as it goes: the failure is there for next()
    }
    boost::asio::post(async::blocking_pool(), [ahead = std::move(ahead), listing = std::move(listing),
                                               slot = std::move(slot), made = std::move(made)]() mutable {
      try {
        ipp::Message part;
        auto more = listing->add_part(part);
        if (more) {
          append_groups(part, ahead->bytes);
          if (!*more) ahead->bytes.push_back(static_cast<char>(ipp::group_tag::end));
        }
        ahead->more = std::move(more);
      } catch (const std::exception& e) {
        ahead->more = fail(e.what());
      } catch (...) {
        ahead->more = fail("the part could not be made");
      }
      slot.unlock();
      made.unlock();  // the part is there for next()
    });
  }

  std::shared_ptr<JobListing> listing_;
  std::shared_ptr<async::Slots> lan_reads_;
  PeerTurns::Turn turn_;
  std::shared_ptr<Ahead> ahead_;
};

}  // namespace

std::optional<HttpResponse> refuse_web_page(const HttpRequest& head) {
  if (!head.has_header("origin")) return std::nullopt;
  log::warn(kIppTarget, "Refused an IPP request from the web page {}", head.header("origin"));
  return text_reply(403, kPlainText, std::string(kWebPageRefusal));
}

std::optional<HttpResponse> refuse_printer_name(const HttpRequest& head) {
  constexpr std::string_view kPrefix = "/printers/";
  if (!std::string_view(head.path).starts_with(kPrefix)) return std::nullopt;
  const std::string_view segment = std::string_view(head.path).substr(kPrefix.size());
  if (utf8::valid(url::percent_decode(segment))) return std::nullopt;
  // The segment as sent, its bytes outside printable ASCII written as %XX: no stray byte reaches
  // the reply or the log.
  std::string shown;
  for (unsigned char c : segment) {
    if (c < 0x21 || c > 0x7E) shown += fmt::format("%{:02X}", c);
    else shown.push_back(static_cast<char>(c));
  }
  log::warn(kIppTarget, "Refused an IPP request for a printer name that is not UTF-8: {}", shown);
  return text_reply(400, kPlainText, "Invalid URL: the printer name " + shown + " is not valid UTF-8");
}

std::optional<HttpResponse> refuse_ipp_head(const HttpRequest& head) {
  if (auto refused = refuse_web_page(head)) return refused;
  return refuse_printer_name(head);
}

boost::asio::awaitable<HttpResponse> handle_ipp_request(const WebappDeps& deps, HttpRequest request) {
  log::debug(kTarget, "Received {} bytes of IPP data", request.body.size());
  std::string printer_name = request.params["printer_name"];
  HttpResponse response;
  response.status = 200;
  IppPeer peer{std::move(request.peer_address), request.peer_is_loopback, std::move(request.reserve_reply)};
  auto serving = serve_ipp(deps, std::move(printer_name), std::move(request.body), std::move(peer));
  IppReply reply = co_await std::move(serving);
  response.body = std::move(reply.body);
  response.stream = std::move(reply.rest);
  co_return response;
}

boost::asio::awaitable<IppReply> serve_ipp(const WebappDeps& deps, std::string printer_name,
                                           std::string bytes, IppPeer peer) {
  log::debug(kIppTarget, "Received IPP request with {} bytes for printer {}", bytes.size(), printer_name);
  if (bytes.size() < kMinRequestBytes) {
    log::warn(kIppTarget, "Error: IPP request too short");
    co_return IppReply{};
  }
  auto parsed = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!parsed) {
    log::error(kIppTarget, "Error parsing IPP request: {}", parsed.error());
    co_return IppReply{};
  }
  bytes = std::string();  // the parsed request holds the document now

  // One operation of a peer's address at a time, in the order they came: a peer's burst waits in
  // its own line (or is told to come back later) and keeps nobody else waiting. This machine's
  // own clients all come from the same few addresses: they are served as they come.
  PeerTurns::Turn turn;
  if (!peer.loopback) {
    auto taking = deps.ipp_turns->take(peer.address);
    turn = co_await std::move(taking);
    if (!turn) {
      log::warn(kIppTarget, "Too many IPP requests from {} waiting: answering busy", peer.address);
      ipp::Message busy = ipp::Message::response(ipp::status::server_error_busy, parsed->request_id);
      answer_in_version_of(*parsed, busy);
      co_return IppReply{encode_answer(busy), {}};
    }
  }

  // The map's lock covers the lookup only: the operation runs on a copy of the service, so that
  // it may wait (for room on the print queue, for the catalogue) with nobody waiting behind it.
  std::optional<AirPrinterService> service;
  {
    auto shared = co_await deps.shared_printers->lock();
    auto found = shared->find(printer_name);
    // client-error-not-found (RFC 8011 4.1.5): the client learns that no printer has the name.
    if (found == shared->end()) {
      log::warn(kIppTarget, "Printer not found: {}", printer_name);
      co_return IppReply{encode_answer(not_found(*parsed)), {}};
    }
    // A service whose sharing is off stays in the map (its monitor too) but takes nothing from
    // the network: it answers as a printer that does not exist.
    if (!found->second.enabled || !found->second.enabled->value()) {
      log::debug(kIppTarget, "Printer not shared, answering as not found: {}", printer_name);
      co_return IppReply{encode_answer(not_found(*parsed)), {}};
    }
    service = found->second;
  }
  log::debug(kIppTarget, "Found printer: {}", printer_name);
  std::shared_ptr<JobListing> rest;
  IppCall call{.peer_is_loopback = peer.loopback,
               .reserve_reply = std::move(peer.reserve_reply),
               .rest = &rest,
               .on_saved = [&turn] { turn.reset(); }};
  auto answering = handle_ipp_request(deps, *service, std::move(*parsed), std::move(call));
  ipp::Message answer = co_await std::move(answering);
  if (!rest) co_return IppReply{encode_answer(answer), {}};
  // A long Get-Jobs answer: its frame and first part, without the end tag; the parts follow.
  ipp::Message part;
  auto first_job = std::ranges::find(answer.groups, ipp::group_tag::job, &ipp::Group::tag);
  std::move(first_job, answer.groups.end(), std::back_inserter(part.groups));
  answer.groups.erase(first_job, answer.groups.end());
  IppReply reply{encode_answer(answer), {}};
  if (reply.body.empty()) co_return reply;
  reply.body.pop_back();
  append_groups(part, reply.body);
  auto stream = std::make_shared<ListingStream>(std::move(rest), peer.loopback ? nullptr : deps.lan_reads,
                                                std::move(turn));
  co_await stream->make_next();  // made while the first part is sent
  reply.rest = std::move(stream);
  co_return reply;
}

}  // namespace zembrit::webapp
