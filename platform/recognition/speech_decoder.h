// What the recognition driver needs of a speech engine: a model found for a
// locale, and a decoder that takes 16-bit mono samples and says what it
// heard. Everything the host can observe (phrases, when results come, cancel)
// is the driver's; an engine only decodes.
//
// Threads: a model is found on the main queue and loaded on the recognizer's
// loading thread. A decoder is used by one recognition thread at a time,
// which the driver guarantees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::recognition {

class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;
  // The rate, in samples per second, of the mono audio the decoder takes.
  [[nodiscard]] virtual double sampleRate() const = 0;
  // Opens an utterance; false when the engine cannot.
  virtual bool startUtterance() = 0;
  virtual void feed(const std::int16_t* samples, std::size_t count) = 0;
  // Whether the engine's voice activity detection hears speech now.
  virtual bool inSpeech() = 0;
  // The words of the open utterance so far, or, once it is ended, its final
  // words: engine markers (fillers, noise, silence) removed, single spaces.
  virtual std::string hypothesis() = 0;
  // Closes the utterance; the engine may re-score all of it here.
  virtual void endUtterance() = 0;
  // Whether the engine has gone, as one running apart from this process can:
  // from then on it hears nothing and says nothing.
  [[nodiscard]] virtual bool lost() const { return false; }
};

// A locale's model, found and readable but not loaded yet.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Loads the engine on the model; null when the engine rejects it.
  virtual std::unique_ptr<SpeechDecoder> load() = 0;
};

}  // namespace platform::recognition
