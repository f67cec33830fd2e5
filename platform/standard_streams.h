// The process's standard streams.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Makes descriptors 0, 1 and 2 open files, on /dev/null where they were
// closed, so that no file or socket the process opens later takes the place
// of a standard stream. Then points standard error at /dev/null for good:
// the process writes nothing there, and the libraries and engines under it
// must not either, whatever they are configured to say. The standard error
// the process was given stays open apart, on givenStandardError(), for a
// crash report of our own should one ever be wanted. Called first in main,
// before anything opens a file or starts a thread.
void settleStandardStreams();

// The standard error the process was given, or -1; closed on exec.
int givenStandardError();

// Hands every byte to standard output in one request and returns once all of
// them are with the operating system. Failures are not reported.
void writeStandardOutput(std::string_view bytes);

// Reads up to `capacity` bytes of standard input, blocking until some are
// there. Returns 0 at the end of input or when the stream cannot be read.
std::size_t readStandardInput(char* buffer, std::size_t capacity);

}  // namespace platform
