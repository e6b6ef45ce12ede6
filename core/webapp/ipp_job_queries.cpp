// Get-Jobs and Get-Job-Attributes, answered from every stored job of the database, whichever
// shared printer is asked; the jobs' addresses are those of the printer asked.

#include <algorithm>

#include <chrono>

#include "base/clock.h"
#include "database/database.h"
#include "log/log.h"
#include "types/job_status.h"
#include "winprint/printer_attributes.h"
#include "webapp/ipp_job_owners.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"

namespace zembrit::webapp {
namespace {

// What the request asks for, from its first operation group; values of another syntax are absent.
struct JobQuery {
  std::optional<std::int32_t> job_id;
  // Sorted, each name once: every job's attributes are looked up in it. Empty with `all`.
  std::vector<std::string> requested;
  bool all = false;
  std::string which_jobs = "not-completed";
  // Get-Jobs: at most this many jobs (the first ones of the list); absent, or not at least 1: all.
  std::optional<std::int32_t> limit;
  // Get-Jobs: only the jobs of the requesting user.
  bool my_jobs = false;
};

// `defaults`: what is answered without requested-attributes (Get-Jobs: job-id and job-uri;
// Get-Job-Attributes: everything). "all", "job-description" and "job-template" ask for every
// attribute.
JobQuery read_query(const ipp::Message& request, std::initializer_list<std::string_view> defaults) {
  JobQuery query;
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* requested = operation ? operation->find("requested-attributes") : nullptr;
  if (requested && !requested->values.empty()) {
    for (const ipp::Value& v : requested->values)
      if (v.tag == ipp::value_tag::keyword) query.requested.push_back(*v.as_string());
  } else {
    for (std::string_view name : defaults) query.requested.emplace_back(name);
    query.all = query.requested.empty();
  }
  for (std::string_view group : {"all", "job-description", "job-template"})
    if (std::ranges::find(query.requested, group) != query.requested.end()) query.all = true;
  if (query.all) query.requested.clear();
  std::ranges::sort(query.requested);
  query.requested.erase(std::ranges::unique(query.requested).begin(), query.requested.end());
  if (!operation) return query;
  if (const ipp::Attribute* id = operation->find("job-id");
      id && !id->values.empty() && id->value().tag == ipp::value_tag::integer)
    query.job_id = *id->value().as_int();
  if (const ipp::Attribute* which = operation->find("which-jobs");
      which && !which->values.empty() && which->value().tag == ipp::value_tag::keyword)
    query.which_jobs = *which->value().as_string();
  if (const ipp::Attribute* limit = operation->find("limit");
      limit && limit->values.size() == 1 && limit->value().tag == ipp::value_tag::integer &&
      *limit->value().as_int() >= 1)
    query.limit = *limit->value().as_int();
  if (const ipp::Attribute* mine = operation->find("my-jobs");
      mine && mine->values.size() == 1 && mine->value().tag == ipp::value_tag::boolean)
    query.my_jobs = mine->value().as_bool().value_or(false);
  return query;
}

// Adds the attributes the query asks for to a new job group.
class JobGroup {
  // Room for the attributes of a job's group, set aside at once.
  static constexpr std::size_t kJobAttributes = 13;

 public:
  JobGroup(ipp::Message& response, const JobQuery& query)
      : group_(response.add_group(ipp::group_tag::job)), query_(query) {
    group_.attributes.reserve(query.all ? kJobAttributes : std::min(kJobAttributes, query.requested.size()));
  }
  JobGroup& set(std::string name, ipp::Value value) {
    if (query_.all || std::ranges::binary_search(query_.requested, name))
      group_.set(std::move(name), std::move(value));
    return *this;
  }

 private:
  ipp::Group& group_;
  const JobQuery& query_;
};

// What both operations show of a job.
struct ShownJob {
  std::int64_t id = 0;
  std::string_view name;
  std::string_view status;
  const std::optional<std::string>& error;
  std::string_view via;
  std::string_view created_at;
  std::string_view updated_at;
  // Who asked for it over IPP in this run.
  const std::optional<std::string>& owner;
};

// A peer on another machine sees the name and the error of jobs that came over IPP only: the
// others (API, cloud, window) are the user's, as CUPS keeps other users' job names to themselves.
bool shows_private_texts(const ShownJob& job, bool peer_is_loopback) {
  return peer_is_loopback || job.via == "ipp";
}

// A stored time as seconds since 1970, the clock of printer-up-time; no-value when unreadable.
ipp::Value time_value(std::string_view stored) {
  if (auto seconds = read_rfc3339(stored))
    return ipp::Value::integer(static_cast<std::int32_t>(seconds->time_since_epoch().count()));
  return ipp::Value::out_of_band(ipp::value_tag::no_value);
}

// The job's description attributes (RFC 8011 5.3): its identity and addresses, its state with
// reasons (and the error as job-state-message), its times.
JobGroup& add_job(JobGroup& group, const ShownJob& job, std::string_view printer_uri, bool peer_is_loopback) {
  const int state = job_state_of(job.status);
  group.set("job-id", ipp::Value::integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(job.id))))
      .set("job-uri", ipp::Value::uri(job_uri(printer_uri, job.id)))
      .set("job-printer-uri", ipp::Value::uri(std::string(printer_uri)))
      .set("job-state", ipp::Value::enumeration(state))
      .set("job-state-reasons", ipp::Value::keyword(std::string(job_state_reason(job.status))));
  if (shows_private_texts(job, peer_is_loopback)) group.set("job-name", ipp::Value::name(std::string(job.name)));
  const ipp::Value none = ipp::Value::out_of_band(ipp::value_tag::no_value);
  const bool named = job.owner && shows_private_texts(job, peer_is_loopback);
  group.set("job-originating-user-name", ipp::Value::name(named ? *job.owner : "anonymous"))
      .set("time-at-creation", time_value(job.created_at))
      .set("time-at-processing", state >= 5 ? time_value(job.updated_at) : none)
      .set("time-at-completed", state >= 7 ? time_value(job.updated_at) : none)
      .set("job-printer-up-time", ipp::Value::integer(static_cast<std::int32_t>(
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())))
      .set("number-of-documents", ipp::Value::integer(job.status == job_status::kHeld ? 0 : 1));
  return group;
}

void add_error(JobGroup& group, const ShownJob& job, bool peer_is_loopback) {
  if (job.error && shows_private_texts(job, peer_is_loopback))
    group.set("job-state-message", ipp::Value::text(*job.error));
}

// At most what a job's group of Get-Jobs takes encoded beyond its name, its error text and its
// two addresses (job-uri, job-printer-uri): its other attributes, the owner's name (at most 255
// bytes) among them, take about 700, the rest is room for attributes to come.
constexpr std::size_t kJobGroupBytesBeyondTexts = 1024;

// About what a group takes encoded, a little more: its tag, and each attribute's tag, name and
// values (a string's bytes and a few for its length and language, 16 for any other value).
std::size_t encoded_bytes_about(const ipp::Group& group) {
  std::size_t size = 1;
  for (const ipp::Attribute& a : group.attributes) {
    size += 3 + a.name.size();
    for (const ipp::Value& v : a.values) {
      const std::string* text = v.as_string();
      size += 2 + (text ? text->size() + 8 : 16);
    }
  }
  return size;
}

// The job group of one listed job of Get-Jobs; tells about what it takes encoded.
std::size_t add_listed_job(ipp::Message& answer, const JobQuery& query, const database::JobSummary& job,
                           const std::optional<std::string>& owner, std::string_view printer_uri,
                           bool peer_is_loopback) {
  JobGroup group(answer, query);
  const ShownJob shown{job.id, job.name, job.status, job.error, job.via, job.created_at, job.updated_at, owner};
  add_error(add_job(group, shown, printer_uri, peer_is_loopback), shown, peer_is_loopback);
  return encoded_bytes_about(answer.groups.back());
}

}  // namespace

struct JobListing::Query : JobQuery {};

int job_state_of(std::string_view status) {
  if (status == job_status::kCompleted) return 9;
  if (status == job_status::kCanceled) return 7;
  if (status == job_status::kFailed) return 8;      // aborted
  if (status == job_status::kProcessing) return 5;
  if (status == job_status::kHeld) return 4;        // pending-held: waits for its document
  return 3;                                         // pending
}

std::string_view job_state_reason(std::string_view status) {
  if (status == job_status::kCompleted) return "job-completed-successfully";
  if (status == job_status::kCanceled) return "job-canceled-by-user";
  if (status == job_status::kFailed) return "aborted-by-system";
  if (status == job_status::kProcessing) return "job-printing";
  if (status == job_status::kHeld) return "job-incoming";
  if (status == job_status::kQueued) return "job-queued";
  return "none";
}

std::string job_uri(std::string_view printer_uri, std::int64_t id) {
  return fmt::format("{}/{}", printer_uri, static_cast<std::uint32_t>(id));
}

std::string job_uri(const AirPrinterService& printer, std::int64_t id) {
  return job_uri(winprint::printer_uri(printer), id);
}

JobListing::JobListing(database::Database db, std::shared_ptr<const IppJobOwners> owners,
                       const AirPrinterService& printer, const ipp::Message& request, bool peer_is_loopback)
    : db_(std::move(db)), owners_(std::move(owners)), printer_uri_(winprint::printer_uri(printer)),
      query_(std::make_unique<Query>(Query{read_query(request, {"job-id", "job-uri"})})),
      peer_is_loopback_(peer_is_loopback) {
  if (query_->which_jobs == "completed") completed_ = true;
  if (query_->which_jobs == "not-completed") completed_ = false;
  if (query_->limit) left_ = *query_->limit;
  if (query_->my_jobs) user_ = requesting_user(request);
}

JobListing::~JobListing() = default;

Result<bool> JobListing::add_part(ipp::Message& answer) {
  if (done_) return false;
  // The catalogue is read a part at a time after the last job listed, each part under its lock
  // for its rows only, and as far as the part goes: the next part reads on from there. With
  // my-jobs the rows of others are read past (they count as read, not as listed), so `limit`
  // bounds the listed jobs, not the rows.
  std::size_t size = 0;
  std::int64_t read = 0;
  std::int64_t listed_jobs = 0;
  bool full = false;
  const std::int64_t rows = left_ && !user_ ? std::min<std::int64_t>(*left_, kPartRows) : kPartRows;
  const std::optional<database::JobCursor> from = after_;  // after_ moves on as the rows come
  const std::size_t addresses = 2 * printer_uri_.size() + 12;
  auto listed = database::for_each_job_summary(
      db_, completed_, rows,
      [&](database::JobSummary&& job) {
        const std::optional<std::string> owner = owners_->owner(job.id);
        if (!user_ || owner == user_) {
          // A job that might not fit starts the next part (read again there): a part stays
          // within kListingPartBytes.
          const std::size_t most =
              kJobGroupBytesBeyondTexts + addresses + job.name.size() + (job.error ? job.error->size() : 0);
          if (listed_jobs > 0 && size + most > kListingPartBytes) {
            full = true;
            return false;
          }
          ++listed_jobs;
          size += add_listed_job(answer, *query_, job, owner, printer_uri_, peer_is_loopback_);
        }
        ++read;
        after_ = database::JobCursor{std::move(job.created_at), job.id};
        return !left_ || listed_jobs < *left_;
      },
      from);
  if (!listed) {
    done_ = true;
    return std::unexpected(listed.error());
  }
  if (left_) *left_ -= listed_jobs;
  // Fewer rows than asked, and none left for the next part: the catalogue has no more.
  if ((!full && read < rows) || (left_ && *left_ <= 0)) done_ = true;
  return !done_;
}

ipp::Message get_jobs(const database::Database& db, std::shared_ptr<const IppJobOwners> owners,
                      const AirPrinterService& printer, const ipp::Message& request, bool peer_is_loopback) {
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);
  JobListing listing(db, std::move(owners), printer, request, peer_is_loopback);
  for (;;) {
    auto more = listing.add_part(response);
    if (!more) {
      log::error(kIppTarget, "Failed to get print jobs from database: {}", more.error());
      return ipp::Message::response(ipp::status::server_error_internal_error, request.request_id);
    }
    if (!*more) return response;
  }
}

ipp::Message get_job_attributes(const database::Database& db, const IppJobOwners& owners,
                                const AirPrinterService& printer, const ipp::Message& request, bool peer_is_loopback) {
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);
  const JobQuery query = read_query(request, {});
  if (!query.job_id) {
    log::error(kIppTarget, "No job-id provided in request");
    response.code = ipp::status::client_error_bad_request;
    return response;
  }
  auto job = database::get_print_job(db, *query.job_id);
  if (!job) {
    log::error(kIppTarget, "Failed to get print job from database: {}", job.error());
    response.code = ipp::status::server_error_internal_error;
    return response;
  }
  if (!*job) {
    log::error(kIppTarget, "Job {} not found", *query.job_id);
    response.code = ipp::status::client_error_not_found;
    return response;
  }
  JobGroup group(response, query);
  const PrintJob& stored = **job;
  const std::optional<std::string> owner = owners.owner(stored.id);
  const ShownJob shown{stored.id,
                       stored.name,
                       stored.status,
                       stored.error,
                       stored.via ? std::string_view(*stored.via) : std::string_view(),
                       stored.created_at,
                       stored.updated_at,
                       owner};
  add_error(add_job(group, shown, winprint::printer_uri(printer), peer_is_loopback), shown, peer_is_loopback);
  return response;
}

}  // namespace zembrit::webapp
