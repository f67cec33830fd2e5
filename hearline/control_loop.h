// Process entry and the control loop of hearline: the reader of standard
// input and the stop line.
#pragma once

#include <memory>
#include <string_view>

#include "base/utf8.h"
#include "common/text.h"
#include "hearline/stt_session.h"

namespace hearline {

// The whole of main: makes the process's one session (never destroyed), posts
// its start task, starts the reader, and hands the thread to the main queue.
[[noreturn]] void hearlineMain();

// What hearlineMain does between making the session and dispatchMain: posts
// the start task for `session` to the main queue, then starts runControlLoop
// on a background thread. The start task is posted first, so start has always
// finished before the reader's stopAndExit runs.
void launchHearline(const std::shared_ptr<STTSession>& session);

// Background reader: reads standard input line by line until a stop line or
// the end of input, then posts stopAndExit for `session` to the main queue and
// returns, reading nothing more. Touches no session field and writes no event.
// (The session is passed in rather than reached through a global so that
// tests can run the same loop on a session of their own.)
void runControlLoop(const std::shared_ptr<STTSession>& session);

// Main queue: stops the session, then ends the process with status 0.
[[noreturn]] void stopAndExit(STTSession& session);

// True when `line`, trimmed of white space and lower-cased, is "stop".
bool isStopLine(std::string_view line);

// The same answer for lines of standard input, given byte by byte as they
// arrive, in constant memory however long a line is: the reader keeps no line.
// Bytes that are not well-formed UTF-8 read as U+FFFD, as lines do.
class StopLineDetector {
 public:
  // Takes the next byte; true when it is the line feed that ends a stop line.
  bool push(char byte);
  // Ends the current line, as a line feed would; true when it is a stop line.
  bool endLine();

 private:
  enum class State { leading, word, trailing, other };
  void take(char32_t c);

  base::Utf8Decoder decoder_;
  State state_ = State::leading;
  // Letters of "stop" matched so far.
  std::size_t matched_ = 0;
};

}  // namespace hearline
