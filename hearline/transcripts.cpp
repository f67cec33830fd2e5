// Transcript results and silence finalization.
//
// Threads: onRecognitionResult runs wherever the recognition service delivers
// results; onSilenceTick and checkSilence run on "stt.timers". They share
// lastTranscript_ and lastHeardTime_, which sit together under
// transcriptLock_: the result handler holds it only while it sets both, and
// checkSilence holds it from its first test to the clearing, writing "final"
// inside, so a result arriving meanwhile is neither erased nor reported ahead
// of that "final". checkSilence tells the request what it finalized while it
// holds the lock; the request only leaves the text for its recognizer.
#include <algorithm>
#include <chrono>

#include "common/event.h"
#include "common/text.h"
#include "hearline/stt_session.h"

namespace hearline {

void STTSession::onRecognitionResult(const std::weak_ptr<STTSession>& weakSession,
                                     const platform::SpeechRecognitionResult* result,
                                     const platform::SpeechRecognitionError* error) {
  const std::shared_ptr<STTSession> session = weakSession.lock();
  if (!session) {
    return;
  }
  // A task that answers at once waits for "ready": a host reads an error
  // before it as a failed start. The recognizer delivers on a thread of its
  // own, never from within the call that makes the task.
  session->startingTask_.wait(true);
  // An error wins over a result delivered with it.
  if (error != nullptr) {
    if (std::ranges::find(platform::kUnreportedErrorCodes, error->code) !=
        platform::kUnreportedErrorCodes.end()) {
      return;
    }
    // The recognizer's own description, alone, is the message.
    common::emitError(error->localizedDescription);
    return;
  }
  if (result == nullptr) {
    return;
  }
  std::string text = common::trimWhitespaceAndNewlines(result->bestTranscription);
  // An empty result neither sends anything nor postpones finalization.
  if (text.empty()) {
    return;
  }
  {
    base::Locked hold(session->transcriptLock_);
    session->lastTranscript_ = text;
    session->lastHeardTime_ = platform::wallClockNow();
  }
  // A final result stays pending, so the silence check sends it again.
  if (result->isFinal) {
    common::emitFinal(text);
  } else {
    common::emitPartial(text);
  }
}

void STTSession::onSilenceTick(const std::weak_ptr<STTSession>& weakSession,
                               platform::SpeechAudioBufferRecognitionRequest& request) {
  if (const std::shared_ptr<STTSession> session = weakSession.lock()) {
    session->checkSilence(request);
  }
}

void STTSession::checkSilence(platform::SpeechAudioBufferRecognitionRequest& request) {
  base::Locked hold(transcriptLock_);
  if (lastTranscript_.empty()) {
    return;
  }
  if (!lastHeardTime_) {
    return;
  }
  // Wall-clock time: a clock set back delays finalization until it again
  // reads silenceWindowSec_ past the last result.
  const double elapsedSec =
      std::chrono::duration<double>(platform::wallClockNow() - *lastHeardTime_).count();
  if (elapsedSec < silenceWindowSec_) {
    return;
  }
  // A recognizer behind the microphone has not heard that quiet yet, and
  // words may still come in it: the transcript waits until it has.
  if (!request.hasHeardAudioUntil(*lastHeardTime_ + kSilenceWindow)) {
    return;
  }
  common::emitFinal(lastTranscript_);
  // The session alone decides when a transcript is final; the recognizer
  // learns it here, and its next results hold only the words after it.
  request.transcriptFinalized(lastTranscript_);
  lastTranscript_.clear();
  lastHeardTime_.reset();
}

}  // namespace hearline
