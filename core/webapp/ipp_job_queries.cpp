// Get-Jobs and Get-Job-Attributes, answered from every stored job of the database, whichever
// shared printer is asked.

#include <algorithm>

#include "database/database.h"
#include "log/log.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"

namespace zembrit::webapp {
namespace {

// What the request asks for, from its first operation group; values of another syntax are absent.
struct JobQuery {
  std::optional<std::int32_t> job_id;
  // Empty: every attribute. Sorted, each name once: every job's attributes are looked up in it.
  std::vector<std::string> requested;
  std::string which_jobs = "not-completed";
  // Get-Jobs: at most this many jobs (the first ones of the list); absent, or not at least 1: all.
  std::optional<std::int32_t> limit;
};

JobQuery read_query(const ipp::Message& request) {
  JobQuery query;
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  if (!operation) return query;
  if (const ipp::Attribute* id = operation->find("job-id");
      id && !id->values.empty() && id->value().tag == ipp::value_tag::integer)
    query.job_id = *id->value().as_int();
  if (const ipp::Attribute* requested = operation->find("requested-attributes");
      requested && !requested->values.empty()) {
    for (const ipp::Value& v : requested->values)
      if (v.tag == ipp::value_tag::keyword) query.requested.push_back(*v.as_string());
    // "all" asks for every attribute.
    if (std::ranges::find(query.requested, "all") != query.requested.end()) query.requested.clear();
    std::ranges::sort(query.requested);
    query.requested.erase(std::ranges::unique(query.requested).begin(), query.requested.end());
  }
  if (const ipp::Attribute* which = operation->find("which-jobs");
      which && !which->values.empty() && which->value().tag == ipp::value_tag::keyword)
    query.which_jobs = *which->value().as_string();
  if (const ipp::Attribute* limit = operation->find("limit");
      limit && limit->values.size() == 1 && limit->value().tag == ipp::value_tag::integer &&
      *limit->value().as_int() >= 1)
    query.limit = *limit->value().as_int();
  return query;
}

// Adds the attributes the query asks for to a new job group.
class JobGroup {
  // Room for the attributes of a job's group, set aside at once.
  static constexpr std::size_t kJobAttributes = 8;

 public:
  JobGroup(ipp::Message& response, const JobQuery& query)
      : group_(response.add_group(ipp::group_tag::job)), query_(query) {
    group_.attributes.reserve(kJobAttributes);
  }
  JobGroup& set(std::string name, ipp::Value value) {
    if (query_.requested.empty() || std::ranges::binary_search(query_.requested, name))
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
};

// A peer on another machine sees the name and the error of jobs that came over IPP only: the
// others (API, cloud, window) are the user's, as CUPS keeps other users' job names to themselves.
bool shows_private_texts(const ShownJob& job, bool peer_is_loopback) {
  return peer_is_loopback || job.via == "ipp";
}

// job-id, job-state, job-name (and job-state-message for a job with an error) of both operations.
JobGroup& add_job(JobGroup& group, const ShownJob& job, bool peer_is_loopback) {
  group.set("job-id", ipp::Value::integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(job.id))))
      .set("job-state", ipp::Value::enumeration(job_state_of(job.status)));
  if (shows_private_texts(job, peer_is_loopback)) group.set("job-name", ipp::Value::text(std::string(job.name)));
  return group;
}

void add_error(JobGroup& group, const ShownJob& job, bool peer_is_loopback) {
  if (job.error && shows_private_texts(job, peer_is_loopback))
    group.set("job-state-message", ipp::Value::text(*job.error));
}

// At most what a job's group of Get-Jobs takes encoded beyond its name and error texts (with
// room for attributes to come).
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

// The job group of one listed job of Get-Jobs.
void add_listed_job(ipp::Message& answer, const JobQuery& query, const database::JobSummary& job,
                    bool peer_is_loopback) {
  JobGroup group(answer, query);
  const ShownJob shown{job.id, job.name, job.status, job.error, job.via};
  add_error(add_job(group, shown, peer_is_loopback), shown, peer_is_loopback);
}

// Adds the job's group and tells about what it takes encoded.
std::size_t add_listed_job_bytes(ipp::Message& answer, const JobQuery& query, const database::JobSummary& job,
                                 bool peer_is_loopback) {
  add_listed_job(answer, query, job, peer_is_loopback);
  return encoded_bytes_about(answer.groups.back());
}

}  // namespace

struct JobListing::Query : JobQuery {};

int job_state_of(std::string_view status) {
  if (status == "completed") return 9;   // completed
  if (status == "failed") return 8;      // aborted
  if (status == "processing") return 5;  // processing
  return 3;                              // pending
}

JobListing::JobListing(database::Database db, const ipp::Message& request, bool peer_is_loopback)
    : db_(std::move(db)), query_(std::make_unique<Query>(Query{read_query(request)})),
      peer_is_loopback_(peer_is_loopback) {
  if (query_->which_jobs == "completed") completed_ = true;
  if (query_->which_jobs == "not-completed") completed_ = false;
  if (query_->limit) left_ = *query_->limit;
}

JobListing::~JobListing() = default;

Result<bool> JobListing::add_part(ipp::Message& answer) {
  if (done_) return false;
  // The catalogue is read a part at a time after the last job listed, each part under its lock
  // for its rows only, and as far as the part goes: the next part reads on from there.
  std::size_t size = 0;
  std::int64_t read = 0;
  bool full = false;
  const std::int64_t rows = left_ ? std::min<std::int64_t>(*left_, kPartRows) : kPartRows;
  const std::optional<database::JobCursor> from = after_;  // after_ moves on as the rows come
  auto listed = database::for_each_job_summary(
      db_, completed_, rows,
      [&](database::JobSummary&& job) {
        // A job that might not fit starts the next part (read again there): a part stays within
        // kListingPartBytes.
        const std::size_t most = kJobGroupBytesBeyondTexts + job.name.size() + (job.error ? job.error->size() : 0);
        if (read > 0 && size + most > kListingPartBytes) {
          full = true;
          return false;
        }
        ++read;
        size += add_listed_job_bytes(answer, *query_, job, peer_is_loopback_);
        after_ = database::JobCursor{std::move(job.created_at), job.id};
        return true;
      },
      from);
  if (!listed) {
    done_ = true;
    return std::unexpected(listed.error());
  }
  if (left_) *left_ -= read;
  // Fewer rows than asked, and none left for the next part: the catalogue has no more.
  if ((!full && read < rows) || (left_ && *left_ <= 0)) done_ = true;
  return !done_;
}

ipp::Message get_jobs(const database::Database& db, const ipp::Message& request, bool peer_is_loopback) {
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);
  JobListing listing(db, request, peer_is_loopback);
  for (;;) {
    auto more = listing.add_part(response);
    if (!more) {
      log::error(kIppTarget, "Failed to get print jobs from database: {}", more.error());
      return ipp::Message::response(ipp::status::server_error_internal_error, request.request_id);
    }
    if (!*more) return response;
  }
}

ipp::Message get_job_attributes(const database::Database& db, const ipp::Message& request,
                                bool peer_is_loopback) {
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);
  const JobQuery query = read_query(request);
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
  const ShownJob shown{stored.id, stored.name, stored.status, stored.error,
                       stored.via ? std::string_view(*stored.via) : std::string_view()};
  add_job(group, shown, peer_is_loopback)
      .set("job-originating-user-name", ipp::Value::name("anonymous"))
      .set("time-at-creation", ipp::Value::integer(0));
  add_error(group, shown, peer_is_loopback);
  return response;
}

}  // namespace zembrit::webapp
