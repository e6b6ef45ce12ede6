#include "reactor/deps.h"

#include "context/context.h"
#include "reactor/cloud_print_task.h"
#include "reactor/job_loop.h"

namespace zembrit::reactor {

JobLoopDeps job_loop_deps(const std::shared_ptr<AppContext>& context) {
  return JobLoopDeps{
      .db = context->db,
      .events = context->events(),
      .documents = context->documents,
      .jobs = context->job_receiver,
      .quit = context->quit_token,
      .execution = executor::executor_deps(context),
      .script = ops::script_deps(context),
  };
}

boost::asio::awaitable<void> run_job_loop(std::string root_url, std::filesystem::path scripts_dir,
                                          std::shared_ptr<AppContext> context, JobLoopOptions options) {
  return run_job_loop(std::move(root_url), std::move(scripts_dir), job_loop_deps(context), std::move(options));
}

void cloud_print_task(std::shared_ptr<AppContext> context, const boost::asio::any_io_executor& executor,
                      cloudprint::ServiceOptions options) {
  cloud_print_task(cloudprint::cloud_print_deps(context), executor, std::move(options));
}

}  // namespace zembrit::reactor
