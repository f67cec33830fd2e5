// Runs on any thread: callers are serialised by the writer's lock, held for
// the one write of each line and nothing else.
#include "common/event.h"

#include "base/mutex.h"
#include "platform/standard_streams.h"

namespace common {

namespace {

// Created once and never destroyed, so an exit while another thread writes
// runs no destructor under it.
base::Mutex& writerLock() {
  static base::Mutex* const lock = new base::Mutex;
  return *lock;
}

void emitTyped(const char* type) {
  emit({{"type", std::string(type)}});
}

void emitTypedWith(const char* type, const char* key, base::JsonMemberValue value) {
  emit({{"type", std::string(type)}, {key, std::move(value)}});
}

}  // namespace

void emit(const EventObject& event) {
  // The writer refuses non-finite numbers and invalid UTF-8, so whatever it
  // gives is a valid line.
  std::optional<std::string> line = base::writeCompactJson(event);
  if (!line) {
    return;
  }
  line->push_back('\n');
  base::Locked lock(writerLock());
  platform::writeStandardOutput(*line);
}

std::string audioEngineFailedMessage(std::string_view description) {
  std::string message(kAudioEngineFailedPrefix);
  message += description;
  return message;
}

void emitReady() {
  emitTyped("ready");
}
void emitStarted() {
  emitTyped("started");
}
void emitDone() {
  emitTyped("done");
}
void emitPartial(std::string_view text) {
  emitTypedWith("partial", "text", std::string(text));
}
void emitFinal(std::string_view text) {
  emitTypedWith("final", "text", std::string(text));
}
void emitLevel(double rms) {
  emitTypedWith("level", "rms", rms);
}
void emitError(std::string_view message) {
  emitTypedWith("error", "message", std::string(message));
}

}  // namespace common
