// Runs on any thread: input and output sit under one lock.
#include <algorithm>
#include <deque>

#include "base/mutex.h"
#include "platform/fake/fake_internal.h"
#include "platform/fake/fake_platform.h"
#include "platform/standard_streams.h"

namespace platform {
namespace {

// Keeps standard input and output in memory, in one process-wide Streams that is created on first
// use and never destroyed. Input is queued as chunks by setStandardInput and taken from the front
// by readStandardInput, which also counts its calls. Each writeStandardOutput adds one entry, so
// standardOutputWrites shows where one write ended and the next began.
struct Streams {
  base::Mutex lock;
  std::deque<std::string> input VL_GUARDED_BY(lock);
  std::size_t reads VL_GUARDED_BY(lock) = 0;
  std::vector<std::string> output VL_GUARDED_BY(lock);
};

Streams& streams() {
  static Streams* const instance = new Streams;
  return *instance;
}

}  // namespace
}  // namespace platform

namespace platform::fake {

void setStandardInput(std::vector<std::string> chunks) {
  base::Locked hold(streams().lock);
  streams().input.clear();
  for (auto& chunk : chunks) {
    // An empty read means the end of input, so an empty chunk would end it early.
    if (!chunk.empty()) {
      streams().input.push_back(std::move(chunk));
    }
  }
  streams().reads = 0;
}

void detail::resetStreams() {
  base::Locked hold(streams().lock);
  streams().input.clear();
  streams().reads = 0;
  streams().output.clear();
}

std::size_t standardInputReads() {
  base::Locked hold(streams().lock);
  return streams().reads;
}

std::vector<std::string> standardOutputWrites() {
  base::Locked hold(streams().lock);
  return streams().output;
}

void clearStandardOutput() {
  base::Locked hold(streams().lock);
  streams().output.clear();
}

}  // namespace platform::fake

namespace platform {

void writeStandardOutput(std::string_view bytes) {
  base::Locked hold(streams().lock);
  streams().output.emplace_back(bytes);
}

// One call never joins two chunks. With "abcdef" queued and a capacity of 4, the first read gives
// "abcd", the second "ef". The call that finds no input returns 0 and is counted too.
std::size_t readStandardInput(char* buffer, std::size_t capacity) {
  Streams& s = streams();
  base::Locked hold(s.lock);
  ++s.reads;
  if (s.input.empty()) {
    return 0;
  }
  std::string& chunk = s.input.front();
  const std::size_t n = std::min(capacity, chunk.size());
  std::copy_n(chunk.data(), n, buffer);
  chunk.erase(0, n);
  // A used-up chunk must go at once: left at the front, it would make the next read return 0,
  // which means the end of input.
  if (chunk.empty()) {
    s.input.pop_front();
  }
  return n;
}

}  // namespace platform
