// Threads: see speak_ahead.h.
#include "platform/synthesis/speak_ahead.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/mutex.h"

namespace platform::synthesis {

namespace {

// What the two threads share.
struct Ahead {
  base::Mutex lock;
  std::condition_variable_any changed;
  // The pieces synthesized and not yet taken by the sink, in order.
  std::deque<std::vector<std::int16_t>> done VL_GUARDED_BY(lock);
  // Counts samples, not pieces: the sum of the sizes in `done`, so both change under the same hold
  // of the lock.
  std::size_t waiting VL_GUARDED_BY(lock) = 0;
  // The synthesizing thread has finished: every piece, or one failed.
  bool finished VL_GUARDED_BY(lock) = false;
  bool failed VL_GUARDED_BY(lock) = false;
  // The sink said no: no more pieces are wanted.
  bool refused VL_GUARDED_BY(lock) = false;
};

void synthesizeAll(Ahead& ahead, std::size_t count, const SynthesizePiece& synthesize,
                   std::size_t mostAhead) {
  for (std::size_t i = 0; i < count; ++i) {
    {
      base::Locked hold(ahead.lock);
      // Tested before a piece is made, when its size is unknown: with `mostAhead` 1000 and 900
      // waiting, a piece of 5000 still goes ahead, and the next waits until 1000 or fewer are
      // left. Even a `mostAhead` of 0 makes progress, once `done` is drained.
      ahead.changed.wait(ahead.lock, [&]() VL_REQUIRES(ahead.lock) {
        return ahead.refused || ahead.waiting <= mostAhead;
      });
      if (ahead.refused) {
        break;
      }
    }
    std::optional<std::vector<std::int16_t>> audio;
    // An exception leaving a thread's function would end the process, so it counts as a failed
    // piece.
    try {
      audio = synthesize(i);
    } catch (...) {
      audio.reset();
    }
    base::Locked hold(ahead.lock);
    if (!audio) {
      ahead.failed = true;
      break;
    }
    ahead.waiting += audio->size();
    ahead.done.push_back(std::move(*audio));
    ahead.changed.notify_all();
  }
  // Every way out of the loop comes here; without `finished` the caller would wait forever on an
  // empty `done`.
  base::Locked hold(ahead.lock);
  ahead.finished = true;
  ahead.changed.notify_all();
}

}  // namespace

bool speakAhead(std::size_t count, const SynthesizePiece& synthesize, const AudioSink& sink,
                std::size_t mostAhead) {
  Ahead ahead;
  std::thread synthesizing;
  try {
    synthesizing =
        std::thread(synthesizeAll, std::ref(ahead), count, std::cref(synthesize), mostAhead);
  } catch (...) {
    // One piece at a time, then.
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<std::vector<std::int16_t>> audio = synthesize(i);
      if (!audio) {
        return false;
      }
      if (!audio->empty() && !sink(audio->data(), audio->size())) {
        return true;
      }
    }
    return true;
  }
  bool failed = false;
  for (;;) {
    std::vector<std::int16_t> audio;
    {
      base::Locked hold(ahead.lock);
      ahead.changed.wait(ahead.lock, [&]() VL_REQUIRES(ahead.lock) {
        return !ahead.done.empty() || ahead.finished;
      });
      // Empty after the wait means finished, so a failure shows only once the pieces before it
      // were taken.
      if (ahead.done.empty()) {
        failed = ahead.failed;
        break;
      }
      audio = std::move(ahead.done.front());
      ahead.done.pop_front();
      ahead.waiting -= audio.size();
      ahead.changed.notify_all();
    }
    // Called without the lock, so that synthesis goes on while the sink blocks.
    if (!audio.empty() && !sink(audio.data(), audio.size())) {
      base::Locked hold(ahead.lock);
      ahead.refused = true;
      ahead.changed.notify_all();
      break;
    }
  }
  // The thread holds references to `ahead` and `synthesize`, so it must end before this returns.
  synthesizing.join();
  return !failed;
}

}  // namespace platform::synthesis
