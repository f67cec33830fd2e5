// espeak-ng's phonemes of a text, in IPA, as Piper's voices were trained on
// them. This file holds espeak-ng's calls alone.
//
// Threads: espeak-ng keeps global state: one phonemizer in a process, made
// and used on one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::voices::espeak {

class Phonemizer {
 public:
  // Null when espeak-ng cannot start (its data is missing, say).
  static std::unique_ptr<Phonemizer> make();
  ~Phonemizer();
  Phonemizer(const Phonemizer&) = delete;
  Phonemizer& operator=(const Phonemizer&) = delete;

  // Reads in the first of the voices that espeak-ng has; false when it has
  // none of them.
  bool setVoice(const std::vector<std::string>& names);
  // The IPA of a run of words, in UTF-8, its words apart; espeak-ng's
  // clauses, where it finds several, one after another.
  std::string ipa(std::string_view words);

  struct Key {
    explicit Key() = default;
  };
  explicit Phonemizer(Key /*key*/) {}
};

}  // namespace platform::voices::espeak
