#include "app/lib/gui/big_stack_thread.h"

#include <pthread.h>

#include <exception>

#include "app/lib/crash_log/crash_log.h"

namespace kelvane::gui {
namespace {

struct Job {
  const std::function<void()>* work;
  bool failed = false;
};

void* run_job(void* raw) {
  auto* job = static_cast<Job*>(raw);
  try {
    (*job->work)();
  } catch (const std::exception& escaped) {
    crash_log::report({.message = escaped.what(), .location = "unknown"});
    job->failed = true;
  } catch (...) {  // NOLINT: any other thrown value is a fatal error without a text
    crash_log::report({.message = {}, .location = "unknown"});
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

StackRun run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return StackRun::ThreadNotCreated;
  Job job{.work = &work};
  pthread_t thread{};
  const bool created = ::pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       ::pthread_create(&thread, &attributes, run_job, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!created) return StackRun::ThreadNotCreated;
  ::pthread_join(thread, nullptr);
  return job.failed ? StackRun::Failed : StackRun::Finished;
}

}  // namespace kelvane::gui
