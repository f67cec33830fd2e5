// What the recognition driver needs of a speech engine: a model found for a
// locale, and a decoder that takes 16-bit mono samples and says what it
// heard. Everything the host can observe (phrases, when results come, cancel)
// is the driver's; an engine only decodes.
//
// Engines come in two shapes. A streaming engine (SpeechDecoder) takes audio
// piece by piece, hears speech begin and end itself and says what it hears
// as it goes. A window engine (SegmentDecoder) hears a segment of audio at a
// time, from its start, and knows nothing of where speech is. A segment is
// what an engine decodes as one: for a streaming engine, a run of speech
// from startSegment to endSegment; for a window engine, the audio added
// since startSegment.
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
  // Opens a segment; false when the engine cannot.
  virtual bool startSegment() = 0;
  virtual void feed(const std::int16_t* samples, std::size_t count) = 0;
  // Whether the engine's voice activity detection hears speech now.
  virtual bool inSpeech() = 0;
  // The words of the open segment so far, or, once it is ended, its final
  // words: engine markers (fillers, noise, silence) removed, single spaces.
  virtual std::string hypothesis() = 0;
  // Closes the segment; the engine may re-score all of it here.
  virtual void endSegment() = 0;

  // What the engine makes of a piece of audio, asked in one go: whether it
  // hears speech once it has the piece, and then, if `words` are asked for,
  // the segment's words so far (none out of speech). The feed asks this
  // for every piece; an engine that runs apart from this process answers it
  // in one exchange.
  struct Heard {
    bool inSpeech = false;
    std::string words;
  };
  virtual Heard hear(const std::int16_t* samples, std::size_t count, bool words) {
    feed(samples, count);
    Heard heard{.inSpeech = inSpeech(), .words = {}};
    if (words && heard.inSpeech) {
      heard.words = hypothesis();
    }
    return heard;
  }
  // Whether the engine has gone, as one running apart from this process can:
  // from then on it hears nothing and says nothing.
  [[nodiscard]] virtual bool lost() const { return false; }
};

class SegmentDecoder {
 public:
  virtual ~SegmentDecoder() = default;
  // The rate, in samples per second, of the mono audio the decoder takes.
  [[nodiscard]] virtual double sampleRate() const = 0;
  // Begins a new segment; the one before is forgotten.
  virtual void startSegment() = 0;
  // Adds samples to the segment.
  virtual void add(const std::int16_t* samples, std::size_t count) = 0;
  // The words of the whole segment so far, as the engine writes them
  // (cased, perhaps with punctuation), or none; each call decodes it all.
  // `last` when the segment is over: the engine hears it as well as it
  // can, where a decode while it grows may be quicker.
  virtual std::string decode(bool last) = 0;
  // As SpeechDecoder::lost.
  [[nodiscard]] virtual bool lost() const { return false; }
};

// A model loaded: a decoder of one shape, or none when the load failed.
struct LoadedDecoder {
  std::unique_ptr<SpeechDecoder> streaming;
  std::unique_ptr<SegmentDecoder> window;

  [[nodiscard]] bool empty() const { return !streaming && !window; }
};

// A locale's model, found and readable but not loaded yet.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Loads the engine on the model; nothing when the engine rejects it.
  virtual LoadedDecoder load() = 0;
};

}  // namespace platform::recognition
