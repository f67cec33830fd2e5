// platform/linux/services (platform): the services of each process put
// together from the folders beside it, one file per seam header:
// speech_recognition.cpp (capture is pulse's), speech_synthesis.cpp and
// preferred_languages.cpp. This header is what the recognizer's English
// formatter reads beside them.
//
// Where Debian keeps the word lists that the English formatters write names
// and spellings with: wamerican's cased US English list, wamerican-small's
// smaller list of common words, and wbritish's British English list.
#pragma once

#include "platform/transcripts/transcript_format.h"

namespace platform::dict {

inline transcripts::WordLists wordLists() {
  return {"/usr/share/dict/american-english", "/usr/share/dict/american-english-small",
          "/usr/share/dict/british-english"};
}

}  // namespace platform::dict
