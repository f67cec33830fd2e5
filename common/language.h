// The language each process works in.
#pragma once

#include <string>

namespace common {

// The user's first preferred language, read afresh, or "en-US" when they have
// none. Later preferences are never tried: a user whose first language has no
// recognizer or voice is told so, or gets the system's own choice, rather
// than one they did not ask for.
std::string firstPreferredLanguage();

}  // namespace common
