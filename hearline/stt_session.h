// The recognition session of hearline: it owns every platform object of the
// one microphone recognition the process runs, builds them in a fixed order
// (start, startEngine) and tears them down in a fixed order (stop).
//
// Threads and ownership:
// - main queue: start, startEngine, stop. Fields audioEngine_ to
//   recognitionTask_, silenceTimer_ and levelTimer_ are read and written only
//   there, as mainQueue_ has the compiler check.
// - "stt.timers" (timerQueue_): onSilenceTick (with checkSilence) and
//   onLevelTick, one at a time.
// - capture thread: onAudioBuffer; writes currentRMS_ and nothing else.
// - recognition delivery thread: onRecognitionResult, which waits while
//   startingTask_ is set.
// - currentRMS_ and startingTask_ are atomic values; lastTranscript_ and lastHeardTime_ sit
//   together under transcriptLock_. silenceWindowSec_ and timerQueue_ never
//   change after construction.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/sequence_checker.h"
#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/queues.h"
#include "platform/speech_recognition.h"

namespace hearline {

// A transcript is final once this long has passed without a newer result,
// at the first check of the silence timer, which runs this often.
inline constexpr std::chrono::milliseconds kSilenceWindow{1500};
inline constexpr std::chrono::milliseconds kSilenceCheckInterval{200};

// Make it with std::make_shared: the handlers reach it through weak_from_this,
// and find nothing when it is not owned by a shared pointer. Destroying it
// releases what its fields hold and nothing more: call stop first. The
// process never destroys its session.
class STTSession : public std::enable_shared_from_this<STTSession> {
 public:
  // Sets the initial values and makes timerQueue_; builds no speech or audio object.
  STTSession();
  STTSession(const STTSession&) = delete;
  STTSession& operator=(const STTSession&) = delete;

  // Main queue, once per process: checks authorization, then startEngine.
  void start();

 private:
  // Builds and starts everything; writes "ready" or one "error".
  void startEngine();

 public:
  // Main queue: tears down in a fixed order; safe in every state; writes no event.
  void stop();

 private:
  // "stt.timers": finalizes the pending transcript after silenceWindowSec_,
  // and tells `request`, whose recognizer starts its next phrase after it.
  void checkSilence(platform::SpeechAudioBufferRecognitionRequest& request)
      VL_EXCLUDES(transcriptLock_);

 public:
  // The handlers that startEngine installs. Each reaches the session through a
  // non-owning reference, and does nothing with the session once it is gone.

  // Capture thread: appends the buffer to `request` (owned by the installed
  // handler), then measures its RMS into currentRMS_. It waits on no work
  // (level.cpp), allocates nothing and writes no output.
  static void onAudioBuffer(const std::weak_ptr<STTSession>& weakSession,
                            platform::SpeechAudioBufferRecognitionRequest& request,
                            const platform::AudioPCMBuffer& buffer,
                            const platform::AudioTime& time);
  // "stt.timers", every 50 ms: writes "level" with currentRMS_.
  static void onLevelTick(const std::weak_ptr<STTSession>& weakSession);
  // Recognition delivery thread: writes "partial", "final" or "error" and
  // remembers a non-empty transcript.
  static void onRecognitionResult(const std::weak_ptr<STTSession>& weakSession,
                                  const platform::SpeechRecognitionResult* result,
                                  const platform::SpeechRecognitionError* error);
  // "stt.timers", every 200 ms: calls checkSilence for `request` (owned by
  // the timer's handler).
  static void onSilenceTick(const std::weak_ptr<STTSession>& weakSession,
                            platform::SpeechAudioBufferRecognitionRequest& request);

 private:
  // Fields in their declared order, then the lock.
  base::SequenceChecker mainQueue_;
  std::unique_ptr<platform::AudioEngine> audioEngine_ VL_GUARDED_BY(mainQueue_);
  std::unique_ptr<platform::SpeechRecognizer> recognizer_ VL_GUARDED_BY(mainQueue_);
  std::shared_ptr<platform::SpeechAudioBufferRecognitionRequest> recognitionRequest_
      VL_GUARDED_BY(mainQueue_);
  std::unique_ptr<platform::SpeechRecognitionTask> recognitionTask_ VL_GUARDED_BY(mainQueue_);
  std::string lastTranscript_ VL_GUARDED_BY(transcriptLock_);
  std::optional<platform::WallTime> lastHeardTime_ VL_GUARDED_BY(transcriptLock_);
  const double silenceWindowSec_ = std::chrono::duration<double>(kSilenceWindow).count();
  std::unique_ptr<platform::TimerSource> silenceTimer_ VL_GUARDED_BY(mainQueue_);
  std::unique_ptr<platform::TimerSource> levelTimer_ VL_GUARDED_BY(mainQueue_);
  std::atomic<double> currentRMS_{0.0};
  // Set while startEngine runs from the task's creation to "ready": a result
  // handler waits for it, so nothing the task says comes before "ready".
  std::atomic<bool> startingTask_{false};
  platform::SerialQueue timerQueue_;
  // Guards lastTranscript_ and lastHeardTime_ as one unit.
  base::Mutex transcriptLock_;
};

}  // namespace hearline
