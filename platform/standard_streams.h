// The process's standard streams.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Hands every byte to standard output in one request and returns once all of
// them are with the operating system. Failures are not reported.
void writeStandardOutput(std::string_view bytes);

// Reads up to `capacity` bytes of standard input, blocking until some are
// there. Returns 0 at the end of input or when the stream cannot be read.
std::size_t readStandardInput(char* buffer, std::size_t capacity);

}  // namespace platform
