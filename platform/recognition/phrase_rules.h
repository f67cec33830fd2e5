// When the words a recognizer hears go to the host, and with which words
// before them. The host finalizes its last transcript once kSilenceWindow
// passes without a newer one; each result replaces the one before. So a
// result either extends the phrase the host holds, while the host surely
// still holds it, or starts a new phrase, once the host has surely finalized
// the old one. In between, a new phrase waits. Each word heard thus reaches
// exactly one final transcript, and none is lost.
//
// Words, positions in the audio and the time go in; the results to deliver
// come out. Single-threaded: no threads, no clocks, no waiting of its own.
#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"

namespace platform::recognition {

// A moment on both clocks. The host finalizes by the wall clock, which can
// be set; the monotonic clock tells how much time really passed.
struct Moment {
  WallTime wall;
  MonotonicTime monotonic;
};

// Words for the host, as the engine gave them.
struct PhraseResult {
  std::string words;
  bool isFinal = false;
  bool operator==(const PhraseResult&) const = default;
};

class PhraseRules {
 public:
  // The engine hears speech begin, `atSec` seconds into the audio.
  void speechBegan(double atSec);
  // The words of the speech so far.
  std::optional<PhraseResult> heard(const std::string& words, Moment now);
  // The speech is over, `atSec` seconds into the audio, with these last
  // words, or none when it was a noise.
  std::optional<PhraseResult> speechEnded(const std::string& words, double atSec, Moment now);
  // Time passed without news from the engine.
  std::optional<PhraseResult> tick(Moment now);
  // The audio has ended: the result that ends the task, marked final. None
  // while the host may still be about to finalize the phrase before it; ask
  // again later.
  std::optional<PhraseResult> finish(Moment now);

 private:
  enum class Host { holdsPhrase, unsure, finalized };
  [[nodiscard]] Host host(Moment now) const;
  // The host's state, noting when it may have let go of its phrase; once it
  // may have, that phrase is closed.
  Host followHost(Moment now);
  void firstWordsOfSpeech();
  // The host's transcript will not grow any more: what comes next is a new
  // phrase, without the words the host already has.
  void closePhrase();
  [[nodiscard]] std::string ownWords() const;
  std::optional<PhraseResult> offer(Moment now);
  PhraseResult deliver(std::string words, bool isFinal, Moment now);

  // Words of the phrase being built, from speech that has ended.
  std::string phrase_;
  // The phrase being built shares no words with the host's transcript.
  bool newPhrase_ = false;

  bool inSpeech_ = false;
  double speechStartSec_ = 0.0;
  bool speechHasWords_ = false;
  std::optional<double> lastWordsEndSec_;
  // The words of the speech going on, and the words at its head that an
  // earlier phrase already holds.
  std::string speech_;
  std::string speechHeadFinalized_;

  // What the host was last given, and when; and the words of the speech
  // going on that it holds.
  std::string delivered_;
  std::optional<Moment> deliveredAt_;
  std::string deliveredSpeech_;
  // Since then, the host may have finalized what it was given.
  bool hostMayHaveFinalized_ = false;
};

}  // namespace platform::recognition
