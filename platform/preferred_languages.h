// The user's preferred languages.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Language tags of the form "en-US", most preferred first; may be empty.
std::vector<std::string> preferredLanguages();

}  // namespace platform
