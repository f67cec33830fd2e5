// Threads: written on the audio server's thread, read on recognition threads;
// lossCount is atomic and the description sits under Link::lock.
#include "platform/recognition/capture_loss.h"

#include <atomic>

#include "common/mutex.h"

namespace platform::capture_link {

namespace {

struct Link {
  std::atomic<std::uint64_t> lossCount{0};
  Mutex lock;
  std::string description GUARDED_BY(lock);
};

// Never destroyed: a capture thread may report while the process exits.
Link& link() {
  static Link* const shared = new Link;
  return *shared;
}

}  // namespace

void noteCaptureLost(const std::string& description) {
  Link& shared = link();
  {
    MutexLock hold(shared.lock);
    shared.description = description;
  }
  // Published after the description, so a reader that sees the new count
  // also reads its description.
  shared.lossCount.fetch_add(1, std::memory_order_release);
}

std::uint64_t captureLossCount() {
  return link().lossCount.load(std::memory_order_acquire);
}

std::string latestCaptureLoss() {
  Link& shared = link();
  MutexLock hold(shared.lock);
  return shared.description;
}

}  // namespace platform::capture_link
