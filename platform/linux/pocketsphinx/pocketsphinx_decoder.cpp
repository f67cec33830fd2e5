// Threads: a decoder is made on the driver's loading thread, or in the child
// process that decodes, and used by one recognition thread at a time, as the
// driver guarantees.
#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <vector>

namespace platform::pocketsphinx {

namespace {

// The model rate of every PocketSphinx acoustic model Debian ships.
constexpr double kModelRate = 16000.0;

// Language model lookups per word of its vocabulary.
constexpr std::int32_t kLookupsPerWord = 64;
// Odd and large, so the history words of the lookups spread over the vocabulary.
constexpr std::int64_t kHistoryStride = 7919;

struct NgramModelFree {
  void operator()(ngram_model_t* model) const { ngram_model_free(model); }
};
using NgramModel = std::unique_ptr<ngram_model_t, NgramModelFree>;

// The engine ends the whole process after some of its messages: when one of
// its files cannot be opened, say because the process has run out of
// descriptors, or its memory runs out. The message comes first, to the log
// callback, which jumps back from there to the guard around the engine's
// call (as flite's own error handling does), so that the call returns to us
// instead; nothing of the engine's is used after that. Between the guard and
// the callback there are only the engine's C frames and frames of ours that
// hold nothing to destroy, and no C++ exception ever crosses the engine.
thread_local std::jmp_buf* fatalJump = nullptr;

// Drops every line of the engine's log, and leaves the engine's call at a
// fatal one.
void quietOrGiveUp(void* /*user*/, err_lvl_t level, const char* /*format*/, ...) {
  if (level == ERR_FATAL && fatalJump != nullptr) {
    std::longjmp(*fatalJump, 1);
  }
}

// Runs call(context), one or more of the engine's calls. False when the
// engine gave up in it with a fatal message; true when it returned.
bool engineReturned(void (*call)(void*), void* context) {
  std::jmp_buf onFatal;
  std::jmp_buf* const outer = fatalJump;
  fatalJump = &onFatal;
  // NOLINTNEXTLINE(cert-err52-cpp): the engine's call is left by longjmp alone.
  if (setjmp(onFatal) != 0) {
    fatalJump = outer;
    return false;
  }
  call(context);
  fatalJump = outer;
  return true;
}

// The same for a callable that holds nothing to destroy and keeps its
// result in what it refers to.
template <typename Call>
bool engineReturned(Call& call) {
  return engineReturned([](void* context) { (*static_cast<Call*>(context))(); }, &call);
}

// The engine's configuration for the model's files, its log going nowhere;
// null when the engine rejects them.
cmd_ln_t* configuration(const ModelFiles& files) {
  // One pass of the search: the words of the last partial result are the
  // segment's words, so nothing is re-scored once speech ends. Speech ends
  // 0.2 s after the voice rather than 0.5 s. Measured on the LibriVox
  // recordings, both make the engine more accurate, not less.
  //
  // At the start of a segment every word of the vocabulary is a candidate,
  // and with the default of 30,000 models a frame the search runs at half the
  // speed of speech for its first half second: the first word came 0.2 to
  // 0.4 s later than the audio allowed. 3,000 keeps it ahead of the speech
  // throughout, with the same words on the LibriVox recordings and on
  // synthesized speech, and a third less CPU.
  return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-lm",
                     files.languageModel.c_str(), "-dict", files.dictionary.c_str(), "-fwdflat",
                     "no", "-bestpath", "no", "-vad_postspeech", "20", "-maxhmmpf", "3000",
                     "-logfn", "/dev/null", nullptr);
}

bool isMarker(std::string_view word) {
  if (word.size() >= 2 && word.front() == '<' && word.back() == '>') {
    return true;
  }
  if (word.size() >= 2 && word.front() == '[' && word.back() == ']') {
    return true;
  }
  return word.size() >= 4 && word.substr(0, 2) == "++" && word.substr(word.size() - 2) == "++";
}

// "word(2)" -> "word"
std::string_view withoutAlternate(std::string_view word) {
  if (word.size() < 3 || word.back() != ')') {
    return word;
  }
  const std::size_t open = word.rfind('(');
  if (open == std::string_view::npos || open == 0) {
    return word;
  }
  const std::string_view digits = word.substr(open + 1, word.size() - open - 2);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return word;
  }
  return word.substr(0, open);
}

class PocketSphinxDecoder final : public recognition::SpeechDecoder {
 public:
  PocketSphinxDecoder(Config config, Decoder decoder)
      : config_(std::move(config)), decoder_(std::move(decoder)) {}

  PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
  PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;
  ~PocketSphinxDecoder() override {
    if (lost_) {
      // The engine gave up in the middle of a call, and its state may be
      // anything: it is left as it is, never freed.
      static_cast<void>(decoder_.release());
      static_cast<void>(config_.release());
    }
  }

  [[nodiscard]] double sampleRate() const override { return kModelRate; }
  bool startSegment() override {
    return guarded([this] { return ps_start_utt(decoder_.get()) >= 0; }, false);
  }
  void feed(const std::int16_t* samples, std::size_t count) override {
    guarded([&] { return ps_process_raw(decoder_.get(), samples, count, FALSE, FALSE); }, 0);
  }
  bool inSpeech() override {
    return guarded([this] { return ps_get_in_speech(decoder_.get()) != 0; }, false);
  }
  std::string hypothesis() override {
    const char* words = guarded([this] { return ps_get_hyp(decoder_.get(), nullptr); },
                                static_cast<const char*>(nullptr));
    return cleanHypothesis(words != nullptr ? words : "");
  }
  void endSegment() override {
    guarded([this] { return ps_end_utt(decoder_.get()); }, 0);
  }
  [[nodiscard]] bool lost() const override { return lost_; }

 private:
  // Calls the engine, unless it has given up: then, and when it gives up in
  // this call, the answer is `failed`.
  template <typename Call, typename Answer>
  Answer guarded(const Call& call, Answer failed) {
    if (lost_) {
      return failed;
    }
    Answer answer = failed;
    auto engineCall = [&] { answer = call(); };
    if (!engineReturned(engineCall)) {
      lost_ = true;
      return failed;
    }
    return answer;
  }

  // The decoder keeps its own reference to the configuration; this one is
  // let go after it.
  Config config_;
  Decoder decoder_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<recognition::SpeechDecoder> loadDecoder(const ModelFiles& files) {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  auto load = [&] {
    config = configuration(files);
    if (config != nullptr) {
      decoder = ps_init(config);
    }
  };
  if (!engineReturned(load)) {
    // Whatever the engine had made of the model by then is left unfreed.
    return nullptr;
  }
  Config owned(config);
  if (decoder == nullptr) {
    return nullptr;
  }
  return std::make_unique<PocketSphinxDecoder>(std::move(owned), Decoder(decoder));
}

bool decodesWords(const ModelFiles& files) {
  const Config config = configure(files);
  if (!config) {
    return false;
  }
  const Decoder decoder(ps_init(config.get()));
  if (!decoder) {
    return false;
  }
  // The decoder's own copy maps its words onto the dictionary; a copy of the
  // file alone has the file's own vocabulary to walk.
  const NgramModel language(ngram_model_read(config.get(), files.languageModel.c_str(), NGRAM_AUTO,
                                             ps_get_logmath(decoder.get())));
  if (!language) {
    return false;
  }
  const auto words = static_cast<std::int32_t>(ngram_model_get_counts(language.get())[0]);
  bool spellsAWord = false;
  for (std::int32_t id = 0; id < words && !spellsAWord; ++id) {
    const char* word = ngram_word(language.get(), id);
    if (word == nullptr || isMarker(word)) {
      continue;
    }
    char* pronunciation = ps_lookup_word(decoder.get(), word);
    spellsAWord = pronunciation != nullptr;
    ckd_free(pronunciation);
  }
  if (!spellsAWord) {
    return false;
  }
  for (std::int32_t last = 0; last < words; ++last) {
    const auto first = static_cast<std::int32_t>((last * kHistoryStride + 1) % words);
    for (std::int32_t step = 0; step < kLookupsPerWord; ++step) {
      std::int32_t used = 0;
      ngram_tg_score(language.get(), (last + step) % words, last, first, &used);
    }
  }
  std::vector<std::int16_t> noise(static_cast<std::size_t>(kModelRate));
  std::uint32_t state = 1;
  for (std::int16_t& sample : noise) {
    state = state * 1664525U + 1013904223U;
    sample = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 20U) - 2048);
  }
  if (ps_start_utt(decoder.get()) < 0) {
    return false;
  }
  ps_process_raw(decoder.get(), noise.data(), noise.size(), FALSE, TRUE);
  ps_end_utt(decoder.get());
  return true;
}

void silenceEngineLog() {
  static const bool silenced = [] {
    err_set_callback(&quietOrGiveUp, nullptr);
    err_set_logfp(nullptr);
    return true;
  }();
  (void)silenced;
}

Config configure(const ModelFiles& files) {
  return Config(configuration(files));
}

std::string cleanHypothesis(std::string_view hypothesis) {
  std::string text;
  while (!hypothesis.empty()) {
    const std::size_t start = hypothesis.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) {
      break;
    }
    hypothesis.remove_prefix(start);
    const std::size_t end = hypothesis.find_first_of(" \t\n");
    const std::string_view word = hypothesis.substr(0, end);
    hypothesis.remove_prefix(word.size());
    if (isMarker(word)) {
      continue;
    }
    const std::string_view plain = withoutAlternate(word);
    if (!text.empty()) {
      text += ' ';
    }
    text += plain;
  }
  return text;
}

}  // namespace platform::pocketsphinx
