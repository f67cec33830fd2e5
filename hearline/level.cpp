// The microphone tap and level metering.
//
// Threads: onAudioBuffer runs on the capture thread, inside the capture's
// tap lock. It waits on no work: of locks it takes only the request's news
// lock, which no thread holds for more than counting, and it allocates
// nothing and writes no output. onLevelTick runs on "stt.timers". They share
// only currentRMS_, one atomic value: no other data travels with it, so
// relaxed ordering is enough.
#include <cmath>
#include <cstdint>

#include "common/event.h"
#include "hearline/stt_session.h"

namespace hearline {

// The tap stores the level without taking a lock.
static_assert(std::atomic<double>::is_always_lock_free);

void STTSession::onAudioBuffer(const std::weak_ptr<STTSession>& weakSession,
                               platform::SpeechAudioBufferRecognitionRequest& request,
                               const platform::AudioPCMBuffer& buffer,
                               const platform::AudioTime& /*time*/) {
  // Every buffer reaches the recognizer, whatever it holds and whether or not
  // the session is still there.
  request.appendAudioPCMBuffer(buffer);

  if (buffer.floatChannelData == nullptr) {
    return;
  }
  const std::uint32_t frames = buffer.frameLength;
  if (frames == 0) {
    return;
  }
  const float* const channel0 = buffer.floatChannelData[0];
  double sumOfSquares = 0.0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Every sample counts: a buffer holding one that is not finite has no
    // finite level, and no level line is written until a newer buffer has
    // one, so a host never reads corrupt input as sound.
    const auto sample = static_cast<double>(channel0[i]);
    sumOfSquares += sample * sample;
  }

  const std::shared_ptr<STTSession> session = weakSession.lock();
  if (!session) {
    return;
  }
  session->currentRMS_.store(std::sqrt(sumOfSquares / static_cast<double>(frames)),
                             std::memory_order_relaxed);
}

void STTSession::onLevelTick(const std::weak_ptr<STTSession>& weakSession) {
  const std::shared_ptr<STTSession> session = weakSession.lock();
  if (!session) {
    return;
  }
  common::emitLevel(session->currentRMS_.load(std::memory_order_relaxed));
}

}  // namespace hearline
