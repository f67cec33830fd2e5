// When the words a recognizer hears go to the host, and with which words
// before them.
//
// A phrase is the words heard since the host last finalized a transcript.
// Each result holds the whole open phrase, so that the host, which keeps
// only its latest result, always holds every word not yet final. The host
// alone decides when a phrase is final, and says so (finalized): the words
// of the result it finalized are done, and the next results hold only the
// words after them. When the host finalized a result older than the latest
// it was given, the latest still holds those words, and a result without
// them goes out at once, before the host could finalize it.
//
// Results go out as the words are heard, at a pace a person can read: new
// words at most every kShortestGap; a change to words already shown once it
// has stood for kSettle, but at once when heard at a pause or at the end of
// speech; and never a text shown less than kFlipGuard before with another in
// between, unless the words still read so by then.
//
// Words, the host's messages and the time go in; the results to deliver come
// out. Single-threaded: no threads, no clock and no waiting of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/transcripts/transcript_format.h"

namespace platform::recognition {

// A result for the host: written text, as the formatter writes the words.
struct PhraseResult {
  std::string text;
  bool isFinal = false;
  bool operator==(const PhraseResult&) const = default;
};

class PhraseRules {
 public:
  static constexpr std::chrono::milliseconds kShortestGap{100};
  static constexpr std::chrono::milliseconds kSettle{200};
  static constexpr std::chrono::milliseconds kFlipGuard{500};

  // Writes each result with `formatter`, which must outlive the rules.
  explicit PhraseRules(const transcripts::TranscriptFormatter& formatter) : formatter_(formatter) {}

  // The engine hears speech begin.
  void speechBegan();
  // The words of the speech so far: heard as it goes on, or heard again,
  // or re-scored, from its start.
  std::optional<PhraseResult> heard(const std::string& words, MonotonicTime now);
  // The words of the speech so far, heard at a pause in it as its end
  // would be: they go out at once, as the end's words do.
  std::optional<PhraseResult> heardAtPause(const std::string& words, MonotonicTime now);
  // The speech is over, with its last words, or none when it was a noise.
  // They go out at once.
  std::optional<PhraseResult> speechEnded(const std::string& words, MonotonicTime now);
  // Time passed: words held back may go now.
  std::optional<PhraseResult> tick(MonotonicTime now);
  // The host finalized `text`, one of the results it was given.
  std::optional<PhraseResult> finalized(const std::string& text, MonotonicTime now);
  // The audio has ended: the open phrase, marked final, which ends the task.
  PhraseResult audioEnded();

 private:
  // A result the host was given since it last finalized one.
  struct Given {
    std::string text;
    // The words of the phrase it held.
    std::string words;
    // The segment it was heard in, 0 between segments, and the words of
    // that segment it held.
    std::uint64_t segment = 0;
    std::string segmentWords;
  };
  struct Shown {
    std::string text;
    MonotonicTime at;
  };

  std::optional<PhraseResult> hear(const std::string& words, MonotonicTime now, bool atOnce);
  [[nodiscard]] std::string openWords() const;
  [[nodiscard]] std::string onFinalized(const std::string& words) const;
  std::optional<PhraseResult> offer(MonotonicTime now, bool atOnce);
  PhraseResult give(std::string words, std::string text, MonotonicTime now);
  [[nodiscard]] bool shownRecently(const std::string& text, MonotonicTime now);
  const std::string& written(const std::string& words);

  const transcripts::TranscriptFormatter& formatter_;
  // The words last written, and how.
  std::string writtenWords_;
  std::string writtenText_;

  // Words of the open phrase from segments that have ended.
  std::string phrase_;
  // The segment being heard (its number, 0 for none), its words so far, and
  // the words at their head that the host has already finalized.
  std::uint64_t segment_ = 0;
  std::uint64_t segmentsBegun_ = 0;
  std::string segmentWords_;
  std::string segmentWordsDone_;

  // What the host was given since its last final, newest last; only the
  // latest few, as the host finalizes its latest result or one just before.
  std::deque<Given> given_;
  // Texts shown within kFlipGuard, newest last.
  std::deque<Shown> shown_;
  std::optional<MonotonicTime> lastGivenAt_;
  // Since when the words differ from the shown text other than by new
  // words at its end.
  std::optional<MonotonicTime> changedSince_;
};

}  // namespace platform::recognition
