// The session's construction, start and stop.
//
// Threads: everything here runs on the main queue, which is serial, so stop
// never overlaps startEngine. The handlers it installs run elsewhere and are
// in level.cpp (capture thread, "stt.timers") and transcripts.cpp (recognition
// delivery, "stt.timers").
#include <chrono>
#include <string>

#include "common/event.h"
#include "common/language.h"
#include "hearline/stt_session.h"

namespace hearline {

namespace {

constexpr const char* kTimerQueueLabel = "stt.timers";
constexpr int kTapBus = 0;
constexpr std::uint32_t kTapBufferFrames = 2048;
constexpr std::chrono::milliseconds kLevelTickInterval(50);
constexpr std::chrono::nanoseconds kTimerLeeway(0);

// Creates a timer on `queue`, schedules it with its first tick due now, sets
// its handler and resumes it, in that order.
std::unique_ptr<platform::TimerSource> startRepeatingTimer(platform::SerialQueue& queue,
                                                           std::chrono::nanoseconds interval,
                                                           platform::Task handler) {
  auto timer = std::make_unique<platform::TimerSource>(queue);
  timer->schedule(platform::monotonicNow(), interval, kTimerLeeway);
  timer->setHandler(std::move(handler));
  timer->resume();
  return timer;
}

}  // namespace

STTSession::STTSession() : timerQueue_(kTimerQueueLabel) {}

void STTSession::start() {
  const platform::SpeechAuthorizationStatus status = platform::speechAuthorizationStatus();
  if (status == platform::SpeechAuthorizationStatus::denied ||
      status == platform::SpeechAuthorizationStatus::restricted) {
    common::emitError(common::kNotAuthorizedMessage);
    return;
  }
  // Not determined goes on as authorized: the process never asks for permission.
  startEngine();
}

void STTSession::startEngine() {
  mainQueue_.runsHere();
  const std::string localeIdentifier = common::firstPreferredLanguage();

  // Kept whatever creation gives, so stop releases it in its turn.
  recognizer_ = platform::makeSpeechRecognizer(localeIdentifier);
  if (!recognizer_ || !recognizer_->isAvailable()) {
    common::emitError(common::kRecognizerUnavailableMessage);
    return;
  }

  const std::shared_ptr<platform::SpeechAudioBufferRecognitionRequest> request =
      platform::makeSpeechAudioBufferRecognitionRequest();
  request->setShouldReportPartialResults(true);
  request->setTaskHint(platform::SpeechTaskHint::dictation);
  recognitionRequest_ = request;

  audioEngine_ = platform::makeAudioEngine();
  const std::weak_ptr<STTSession> weakSession = weak_from_this();
  // The tap owns its request, so it feeds that object whatever later happens
  // to recognitionRequest_.
  audioEngine_->inputNode().installTapOnBus(
      kTapBus, kTapBufferFrames,
      [weakSession, request](const platform::AudioPCMBuffer& buffer,
                             const platform::AudioTime& time) {
        onAudioBuffer(weakSession, *request, buffer, time);
      });
  audioEngine_->prepare();
  std::string errorDescription;
  if (!audioEngine_->startAndReturnError(errorDescription)) {
    // Nothing built so far is undone: stop removes the tap and stops the engine.
    common::emitError(common::audioEngineFailedMessage(errorDescription));
    return;
  }

  startingTask_.store(true);
  recognitionTask_ = recognizer_->recognitionTask(
      request, [weakSession](const platform::SpeechRecognitionResult* result,
                             const platform::SpeechRecognitionError* error) {
        onRecognitionResult(weakSession, result, error);
      });

  // The silence timer owns the request too: the recognizer hears through it
  // which transcripts were finalized.
  silenceTimer_ = startRepeatingTimer(timerQueue_, kSilenceCheckInterval, [weakSession, request] {
    onSilenceTick(weakSession, *request);
  });
  levelTimer_ = startRepeatingTimer(timerQueue_, kLevelTickInterval,
                                    [weakSession] { onLevelTick(weakSession); });
  common::emitReady();
  startingTask_.store(false);
  startingTask_.notify_all();
}

void STTSession::stop() {
  mainQueue_.runsHere();
  if (silenceTimer_) {
    silenceTimer_->cancel();
  }
  silenceTimer_.reset();
  if (levelTimer_) {
    levelTimer_->cancel();
  }
  levelTimer_.reset();

  if (recognitionRequest_) {
    recognitionRequest_->endAudio();
  }
  if (recognitionTask_) {
    recognitionTask_->cancel();
  }
  recognitionTask_.reset();
  recognitionRequest_.reset();

  if (audioEngine_) {
    audioEngine_->inputNode().removeTapOnBus(kTapBus);
    audioEngine_->stop();
  }
  audioEngine_.reset();
  // The recognizer goes last: it must outlive its task and the audio engine.
  recognizer_.reset();
  // A pending transcript is not finalized: stop writes no event.
}

}  // namespace hearline
