// Controls for the fakes of platform/speech_recognition.h and
// platform/audio_capture.h: what a test scripts, what it drives and what it
// reads back. Every call the process code makes on these fakes is recorded in
// order in the shared call log (platform::fake::record), with entries such as
// "makeSpeechRecognizer(en-US)", "InputNode.installTapOnBus(0, 2048)",
// "Request.endAudio", "~AudioEngine".
//
// Threads: every function here may be called from any thread. The fakes' state
// sits under one lock (speechLock in recognition_fake.cpp), which is never held
// while a tap or result handler runs, nor while a fake object is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/audio_capture.h"
#include "platform/speech_recognition.h"

namespace platform::fake {

// Puts the speech and capture fakes back as they were at process start:
// authorized, a recognizer for every locale, engines that start, no tap, no
// result handler, nothing appended. Objects still alive keep working but are
// forgotten: their tap or result handler no longer receives deliveries. Does
// not touch the call log (platform::fake::reset does).
void resetSpeech();

// --- Recognition service ------------------------------------------------------

// What speechAuthorizationStatus() gives; any int, 3 (authorized) by default.
void setSpeechAuthorizationStatus(int status);
// makeSpeechRecognizer(locale) gives nothing for this locale.
void setRecognizerAbsent(const std::string& locale);
// makeSpeechRecognizer(locale) gives a recognizer whose isAvailable() is false.
void setRecognizerUnavailable(const std::string& locale);

// One delivery to a result handler; either part may be absent.
struct RecognitionDelivery {
  std::optional<platform::SpeechRecognitionResult> result;
  std::optional<platform::SpeechRecognitionError> error;
};

// Calls the result handler of the latest recognition task that is neither
// cancelled nor released, on the calling thread. Returns false, calling
// nothing, when there is no such task.
bool deliverRecognition(const RecognitionDelivery& delivery);
bool deliverRecognitionResult(const std::string& text, bool isFinal);
bool deliverRecognitionError(long code, const std::string& description);
// The next recognition task, once made, has `delivery` made to its handler
// on a thread of its own, and waits up to 200 ms for it before it returns,
// as a recognizer that answers at once would.
void deliverOnTaskStart(const RecognitionDelivery& delivery);
// A copy of that handler (empty when there is none), to replay a delivery that
// was already under way when its session went away.
platform::SpeechResultHandler installedResultHandler();
// Recognition tasks created so far (since the last resetSpeech).
std::size_t recognitionTasksCreated();

// --- Audio capture ------------------------------------------------------------

// Makes the next startAndReturnError fail with this description; later starts
// succeed again.
void failNextAudioEngineStart(std::string description);
// Makes every startAndReturnError fail with this description until resetSpeech.
void failAudioEngineStart(std::string description);

// A buffer to deliver through a tap.
struct AudioBufferSpec {
  // Samples per channel; every channel holds at least frameLength samples.
  std::vector<std::vector<float>> channels;
  // Valid frames; by default the size of channel 0 (0 without channels).
  std::optional<std::uint32_t> frameLength;
  // False delivers a buffer whose floatChannelData is null.
  bool hasFloatData = true;
  // Channels reported when there is no float data (otherwise channels.size()).
  std::uint32_t channelCountWithoutFloatData = 1;
  double sampleRate = 48000.0;
  std::int64_t sampleTime = 0;
};

// A buffer of float samples, one vector per channel, all of one length.
AudioBufferSpec floatBuffer(std::vector<std::vector<float>> channels);
// A buffer of this many frames and channels that holds no float samples.
AudioBufferSpec bufferWithoutFloatData(std::uint32_t frameLength, std::uint32_t channelCount);

// Calls the tap installed on a running engine, on the calling thread, with the
// buffer. Returns false, calling nothing, when no tap is installed or its
// engine is not running. removeTapOnBus waits for deliveries under way.
bool deliverAudioBuffer(const AudioBufferSpec& shape);
// Calls the given tap handler with the buffer, whatever state the engines are in.
void deliverAudioBufferTo(const platform::AudioTapHandler& handler, const AudioBufferSpec& shape);
// A copy of the installed tap handler (empty when there is none).
platform::AudioTapHandler installedTapHandler();
bool tapInstalled();
bool audioEngineRunning();

// What a request received through appendAudioPCMBuffer.
struct AppendedBuffer {
  // Which request: 0 for the first created since resetSpeech, then 1, ...
  std::size_t request = 0;
  std::uint32_t frameLength = 0;
  std::uint32_t channelCount = 0;
  bool hasFloatData = false;
  // Channel 0's first frameLength samples, when there were float samples.
  std::vector<float> channel0;
};
std::vector<AppendedBuffer> appendedBuffers();
std::size_t appendedBufferCount();

// What the latest request made since resetSpeech was asked for; nothing
// before it was asked anything.
struct RequestSettings {
  std::optional<bool> reportsPartialResults;
  std::optional<platform::SpeechTaskHint> taskHint;
};
RequestSettings latestRequestSettings();
// The transcripts the requests were told were finalized, in order.
std::vector<std::string> finalizedTranscripts();
// The locale of every recognizer asked for, in order, whether or not there
// was one.
std::vector<std::string> recognizerLocales();

// --- Objects alive ------------------------------------------------------------

// Fake objects not yet destroyed, of each kind.
struct LiveSpeechObjects {
  int recognizers = 0;
  int requests = 0;
  int tasks = 0;
  int engines = 0;
  bool operator==(const LiveSpeechObjects&) const = default;
};
LiveSpeechObjects liveSpeechObjects();

}  // namespace platform::fake

// --- Shared by the two fake files; not for tests ---------------------------------
namespace platform::fake::detail {

// The one lock of the speech and capture fakes.
base::Mutex& speechLock();
// Forgets the tap and the capture settings; takes speechLock itself.
void resetCapture();
// Audio engines alive; takes speechLock itself.
int liveAudioEngines();

}  // namespace platform::fake::detail
