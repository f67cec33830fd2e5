// Runs on any thread: the log sits under one lock.
#include "base/mutex.h"
#include "platform/fake/fake_internal.h"
#include "platform/fake/fake_platform.h"

namespace platform::fake {

namespace {

struct CallLog {
  base::Mutex lock;
  std::vector<std::string> calls VL_GUARDED_BY(lock);
};

CallLog& log() {
  // Never freed, so a fake destroyed during process exit can still record its call.
  static CallLog* const instance = new CallLog;
  return *instance;
}

}  // namespace

void record(std::string call) {
  base::Locked hold(log().lock);
  log().calls.push_back(std::move(call));
}

// The copy is complete before the lock is released, so later records do not change it.
std::vector<std::string> callLog() {
  base::Locked hold(log().lock);
  return log().calls;
}

void reset() {
  detail::resetQueues();
  detail::resetStreams();
  detail::resetLanguages();
  // Cleared last, so that whatever the resets above record is dropped too.
  clearCallLog();
}

void clearCallLog() {
  base::Locked hold(log().lock);
  log().calls.clear();
}

}  // namespace platform::fake
