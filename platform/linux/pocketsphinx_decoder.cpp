// Threads: models are found on the main queue and loaded on the driver's
// loading thread; a decoder is used by one recognition thread at a time, as
// the driver guarantees.
#include "platform/linux/pocketsphinx_decoder.h"

#include <err.h>

#include <algorithm>
#include <cctype>

namespace platform::pocketsphinx {

namespace {

// The model rate of every PocketSphinx acoustic model Debian ships.
constexpr double kModelRate = 16000.0;

// Must keep the variadic signature that err_set_callback expects; it reads none of its arguments.
void discardLog(void* /*user*/, err_lvl_t /*level*/, const char* /*format*/, ...) {}

// The length checks keep one character from serving as both ends: "<" alone is a word, and so is
// "+++", whose leading and trailing "++" would overlap.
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
  // Only a non-empty run of digits in brackets at the very end, after at least one character, is
  // cut: "(2)", "a()" and "a(b)" come back whole.
  if (word.size() < 3 || word.back() != ')') {
    return word;
  }
  const std::size_t open = word.rfind('(');
  if (open == std::string_view::npos || open == 0) {
    return word;
  }
  // For "read(2)", size 7 and open 4, this takes 7 - 4 - 2 = 1 character from index 5: "2".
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

  [[nodiscard]] double sampleRate() const override { return kModelRate; }
  bool startUtterance() override { return ps_start_utt(decoder_.get()) >= 0; }
  // The first FALSE leaves the search on as samples arrive, so hypothesis() can give partial
  // results; the second says that this is not the whole utterance.
  void feed(const std::int16_t* samples, std::size_t count) override {
    ps_process_raw(decoder_.get(), samples, count, FALSE, FALSE);
  }
  bool inSpeech() override { return ps_get_in_speech(decoder_.get()) != 0; }
  std::string hypothesis() override {
    // The engine owns this string and gives null when it has no hypothesis yet; the caller gets a
    // cleaned copy, or an empty string.
    const char* words = ps_get_hyp(decoder_.get(), nullptr);
    return cleanHypothesis(words != nullptr ? words : "");
  }
  void endUtterance() override { ps_end_utt(decoder_.get()); }

 private:
  // The decoder keeps its own reference to the configuration; this one is
  // let go after it.
  Config config_;
  // Members are destroyed in reverse order of declaration, so this must stay below config_ to be
  // freed first.
  Decoder decoder_;
};

class PocketSphinxModel final : public recognition::SpeechModel {
 public:
  explicit PocketSphinxModel(ModelFiles files) : files_(std::move(files)) {}

  // Gives null when the engine rejects the configuration or the model; the owning pointers free
  // whatever was made before the failure. The log is silenced first because the engine already
  // logs while it reads its arguments.
  std::unique_ptr<recognition::SpeechDecoder> load() override {
    silenceEngineLog();
    Config config = configure(files_);
    if (!config) {
      return nullptr;
    }
    Decoder decoder(ps_init(config.get()));
    if (!decoder) {
      return nullptr;
    }
    return std::make_unique<PocketSphinxDecoder>(std::move(config), std::move(decoder));
  }

 private:
  const ModelFiles files_;
};

}  // namespace

void silenceEngineLog() {
  // The static's initializer runs once, even with several threads calling, so later calls change
  // nothing.
  static const bool silenced = [] {
    err_set_callback(&discardLog, nullptr);
    err_set_logfp(nullptr);
    return true;
  }();
  (void)silenced;
}

Config configure(const ModelFiles& files) {
  // TRUE makes the parsing strict, so an unknown argument fails it. The closing nullptr ends the
  // variadic list and must stay last.
  return Config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-lm",
                            files.languageModel.c_str(), "-dict", files.dictionary.c_str(),
                            "-logfn", "/dev/null", nullptr));
}

// Takes one word per turn off the front of the view: "<s> read(2) [NOISE] it </s>" becomes "read
// it".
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
    // Uses the word's size rather than `end`, which is npos for a last word with no space after
    // it.
    hypothesis.remove_prefix(word.size());
    if (isMarker(word)) {
      continue;
    }
    const std::string_view plain = withoutAlternate(word);
    // The space goes in only before a kept word that follows another, so dropped markers leave no
    // doubled or outer spaces.
    if (!text.empty()) {
      text += ' ';
    }
    text += plain;
  }
  return text;
}

std::unique_ptr<recognition::SpeechModel> findModelFor(const std::string& localeIdentifier) {
  auto files = findModel(localeIdentifier, dataDirectories());
  if (!files) {
    return nullptr;
  }
  return std::make_unique<PocketSphinxModel>(std::move(*files));
}

}  // namespace platform::pocketsphinx
