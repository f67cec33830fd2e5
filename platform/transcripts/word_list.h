// Debian's word lists as the English formatters read them: a file of one word
// a line.
//
// Threads: no state.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::transcripts::english {

// The text of a word list, or nothing when the path holds none. Debian's
// lists are about a megabyte; anything far larger at the path is no list.
std::string wordListText(const std::string& path);

// Visits each line of a word list's text, without its line end.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    visit(line);
  }
}

}  // namespace platform::transcripts::english
