// Speech recognition of a live audio stream.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_capture.h"
#include "platform/clock.h"

namespace platform {

enum class SpeechAuthorizationStatus : int {
  notDetermined = 0,
  denied = 1,
  restricted = 2,
  authorized = 3,
};

// The user's speech-recognition permission. It is only read, never requested.
SpeechAuthorizationStatus speechAuthorizationStatus();

enum class SpeechTaskHint : int {
  unspecified = 0,
  dictation = 1,
  search = 2,
  confirmation = 3,
};

struct SpeechRecognitionResult {
  // The most likely transcript so far, in UTF-8; may be empty or white
  // space only.
  std::string bestTranscription;
  // True on the result that ends the task.
  bool isFinal = false;
};

struct SpeechRecognitionError {
  long code = 0;
  // A sentence for people.
  std::string localizedDescription;
};

// The codes of SpeechRecognitionError, in one place. The recognizers here
// report lost input and failed recognition with these two.
inline constexpr long kAudioInputLostErrorCode = 1101;
inline constexpr long kRecognitionFailedErrorCode = 1102;
// A session drops errors with these codes unreported, whatever else they
// say; no recognizer here uses them.
inline constexpr std::array<long, 2> kUnreportedErrorCodes{1, 216};

// Called any number of times, on a thread of the recognizer's choosing, with a
// result or nothing and an error or nothing.
using SpeechResultHandler =
    std::function<void(const SpeechRecognitionResult* result, const SpeechRecognitionError* error)>;

// A request that takes audio buffers as they arrive.
class SpeechAudioBufferRecognitionRequest {
 public:
  virtual ~SpeechAudioBufferRecognitionRequest() = default;
  virtual void setShouldReportPartialResults(bool report) = 0;
  virtual void setTaskHint(SpeechTaskHint hint) = 0;
  // Adds one captured buffer to the stream. Called on the capture thread, from
  // the moment the engine runs, before a task may exist: it waits on no
  // work (a lock it takes is held by others only to count), and allocates
  // or decodes nothing. A buffer that says the input is lost ends the task
  // with an error.
  virtual void appendAudioPCMBuffer(const AudioPCMBuffer& buffer) = 0;
  // No more audio will come.
  virtual void endAudio() = 0;
  // The host has finalized `text`, the text of a result it was given: the
  // words of that result are done, and later results hold only the words
  // heard after them. Called from any thread, inside the host's own
  // finalization, so it waits on no work, as appendAudioPCMBuffer. A
  // recognizer that keeps phrases of its own has no use for it.
  virtual void transcriptFinalized(const std::string& /*text*/) {}
  // Whether the recognizer has heard the audio appended until `moment`, a
  // wall-clock time: every buffer appended before it has been decoded, or
  // nothing appended waits for it, or it hears no more. False while it is
  // behind the microphone, so that the host takes no quiet for silence
  // that the recognizer has not heard yet. Called from any thread; it
  // never blocks.
  [[nodiscard]] virtual bool hasHeardAudioUntil(WallTime /*moment*/) const { return true; }
};

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeSpeechAudioBufferRecognitionRequest();

class SpeechRecognitionTask {
 public:
  virtual ~SpeechRecognitionTask() = default;
  // Ends recognition at once, waiting for nothing: a handler already running
  // may still be running when this returns, but none starts afterwards.
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // True when the recognizer can be used now.
  virtual bool isAvailable() = 0;
  // Starts recognising the request's audio. The recognizer must outlive the task.
  virtual std::unique_ptr<SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
      SpeechResultHandler handler) = 0;
};

// A recognizer for a locale identifier such as "en-US", or null when there is
// none for it.
std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier);

// When the recognition service started this executable again as a helper
// process of its own, does the helper's work and ends the process; otherwise
// returns at once. Called first in main, before any thread starts.
void runRecognitionHelperIfAsked(int argc, char** argv);

}  // namespace platform
