// flite with its US English "slt" voice under the synthesis driver: the voice
// for "en-us" and for "en" alone. Its audio is handed over in parts of about
// 20 ms as the voice synthesizes them, and a cut stops the synthesis at the
// next part.
//
// Threads: made and used on one thread only (flite keeps global state, its
// error jump among it); voices reads nothing that changes.
#include <flite/flite.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstring>

#include "platform/linux/voices/speech_engines.h"
#include "platform/synthesis/text_pieces.h"

extern "C" {
cst_voice* register_cmu_us_slt(const char* voxdir);
void unregister_cmu_us_slt(cst_voice* voice);

// flite prints its complaints about a text to standard error, which this
// process never writes to; the dynamic linker finds this definition in the
// executable before the library's own.
int cst_errmsg(const char* /*fmt*/, ...) {
  return 0;
}
}

namespace platform::voices::flite {

namespace {

// flite synthesizes a sentence whole before its first sound, and takes up to
// 500 words for one sentence when no punctuation ends it: seconds of work
// before anything is heard, and before a stop can take effect. A sentence
// also ends after this many words.
constexpr int kLongestSentence = 30;

// The words flite reads a token as, about: one, or one a digit for numbers
// too long to be read as a number.
int wordsIn(const char* token) {
  int digits = 0;
  for (const char* at = token; at != nullptr && *at != '\0'; ++at) {
    digits += (*at >= '0' && *at <= '9') ? 1 : 0;
  }
  return std::max(1, digits);
}

// The synthesis under way, for flite's callbacks, which carry no pointer of
// ours but the streaming info's. Worker only.
struct SynthesisRun {
  const synthesis::AudioSink* sink = nullptr;
  bool stopped = false;
  // Sentences handed to synthesis so far.
  int sentences = 0;
};
SynthesisRun* activeRun = nullptr;

// Where flite ends a sentence: where it would itself, at kLongestSentence,
// and, in a text's first sentence, at its first comma or semicolon. flite
// computes a sentence whole before its first sound, so a short first part
// is heard sooner; the voice pauses at such a mark all the same.
int sentenceBreak(cst_tokenstream* stream, const char* token, cst_relation* tokens) {
  if (default_utt_break(stream, token, tokens) != 0) {
    return 1;
  }
  const cst_item* last = relation_tail(tokens);
  if (activeRun != nullptr && activeRun->sentences == 0 && last != nullptr) {
    const char* const punctuation = item_feat_string(last, "punc");
    if (punctuation != nullptr &&
        (std::strchr(punctuation, ',') != nullptr || std::strchr(punctuation, ';') != nullptr)) {
      return 1;
    }
  }
  int words = 0;
  for (const cst_item* item = relation_head(tokens); item != nullptr; item = item_next(item)) {
    words += wordsIn(item_name(item));
  }
  return words >= kLongestSentence ? 1 : 0;
}

// Called by flite with each part of audio as it is synthesized.
int onAudio(const cst_wave* wave, int start, int size, int /*last*/,
            cst_audio_streaming_info* /*info*/) {
  SynthesisRun* const run = activeRun;
  if (run == nullptr || run->stopped) {
    return CST_AUDIO_STREAM_STOP;
  }
  try {
    const std::size_t count = size > 0 ? static_cast<std::size_t>(size) : 0;
    if (!(*run->sink)(count > 0 ? wave->samples + start : nullptr, count)) {
      run->stopped = true;
    }
  } catch (...) {
    // Nothing may unwind through the C library.
    run->stopped = true;
  }
  return run->stopped ? CST_AUDIO_STREAM_STOP : CST_AUDIO_STREAM_CONT;
}

// Called by flite before it synthesizes each sentence of a text: once a
// part of audio was refused, the sentences left are dropped unsynthesized.
cst_utterance* beforeSentence(cst_utterance* sentence) {
  if (activeRun == nullptr || activeRun->stopped) {
    delete_utterance(sentence);
    return nullptr;
  }
  ++activeRun->sentences;
  return sentence;
}

// flite ends the process on an internal error unless a jump target is set.
// The frames it jumps over are flite's and this function's, none of which
// holds anything to destroy. True when the synthesis ran to its end.
bool guardedSynthesis(cst_tokenstream* text, cst_voice* voice) {
  jmp_buf onError;
  cst_errjmp = &onError;
  // NOLINTNEXTLINE(cert-err52-cpp): flite reports errors only by longjmp.
  if (setjmp(onError) != 0) {
    cst_errjmp = nullptr;
    return false;
  }
  flite_ts_to_speech(text, voice, "none");
  cst_errjmp = nullptr;
  return true;
}

class FliteEngine final : public synthesis::SpeechEngine {
 public:
  FliteEngine() {
    flite_init();
    voice_ = register_cmu_us_slt(nullptr);
    if (voice_ == nullptr) {
      return;
    }
    rate_ = static_cast<std::uint32_t>(get_param_int(voice_->features, "sample_rate", 16000));
    // The voice's features own the streaming info and free it with the voice.
    cst_audio_streaming_info* info = new_audio_streaming_info();
    info->asc = onAudio;
    feat_set(voice_->features, "streaming_info", audio_streaming_info_val(info));
    feat_set(voice_->features, "utt_user_callback", uttfunc_val(beforeSentence));
    feat_set(voice_->features, "utt_break", breakfunc_val(sentenceBreak));
  }
  ~FliteEngine() override {
    if (voice_ != nullptr) {
      unregister_cmu_us_slt(voice_);
    }
  }
  FliteEngine(const FliteEngine&) = delete;
  FliteEngine& operator=(const FliteEngine&) = delete;

  [[nodiscard]] bool ok() const { return voice_ != nullptr; }

  [[nodiscard]] std::string name() const override { return "flite"; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return rate_; }

  [[nodiscard]] const synthesis::VoiceTable& voices() const override { return flite::voices(); }

  bool synthesize(const SpeechUtterance& utterance, const std::string& /*voice*/,
                  const synthesis::AudioSink& sink) override {
    // Both are read from the voice when each sentence is synthesized.
    const float rate = std::max(utterance.rate(), 0.05F);
    feat_set_float(voice_->features, "duration_stretch",
                   std::clamp(kSpeechUtteranceDefaultSpeechRate / rate, 0.25F, 4.0F));
    feat_set_float(voice_->features, "f0_shift",
                   std::clamp(utterance.pitchMultiplier(), 0.25F, 4.0F));
    // letter-to-sound rules take time that grows with the square of a word's
    // length, and no audio, so no stop, comes through until the word is done.
    const std::string text = synthesis::withBoundedRuns(utterance.text());
    // Sentence by sentence, each streamed as it is synthesized: the first
    // sound of a long text comes as soon as that of a short one. Plain text:
    // flite reads no markup from it.
    cst_tokenstream* stream =
        ts_open_string(text.c_str(), get_param_string(voice_->features, "text_whitespace", nullptr),
                       get_param_string(voice_->features, "text_singlecharsymbols", nullptr),
                       get_param_string(voice_->features, "text_prepunctuation", nullptr),
                       get_param_string(voice_->features, "text_postpunctuation", nullptr));
    if (stream == nullptr) {
      return false;
    }
    SynthesisRun run{&sink};
    activeRun = &run;
    // The synthesis closes the token stream; after an internal error, whose
    // jump skips that, what the sentence held is lost, once.
    const bool whole = guardedSynthesis(stream, voice_);
    activeRun = nullptr;
    return whole || run.stopped;
  }

 private:
  cst_voice* voice_ = nullptr;
  std::uint32_t rate_ = 16000;
};

}  // namespace

const synthesis::VoiceTable& voices() {
  static const auto* const table =
      new synthesis::VoiceTable{{{"en-us", "cmu_us_slt"}, {"en", "cmu_us_slt"}}, false};
  return *table;
}

std::unique_ptr<synthesis::SpeechEngine> makeEngine() {
  auto engine = std::make_unique<FliteEngine>();
  if (!engine->ok()) {
    return nullptr;
  }
  return engine;
}

}  // namespace platform::voices::flite
