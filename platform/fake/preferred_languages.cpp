// Runs on any thread: the list sits under one lock.
#include "platform/preferred_languages.h"
#include "base/mutex.h"
#include "platform/fake/fake_internal.h"
#include "platform/fake/fake_platform.h"

namespace platform {
namespace {

base::Mutex& languagesLock() {
  static base::Mutex* const lock = new base::Mutex;
  return *lock;
}

std::vector<std::string>& languages() {
  static auto* const list = new std::vector<std::string>;
  return *list;
}

}  // namespace
}  // namespace platform

namespace platform::fake {

void setPreferredLanguages(std::vector<std::string> list) {
  base::Locked hold(languagesLock());
  languages() = std::move(list);
}

void detail::resetLanguages() {
  setPreferredLanguages({});
}

}  // namespace platform::fake

namespace platform {

std::vector<std::string> preferredLanguages() {
  platform::fake::record("preferredLanguages");
  base::Locked hold(languagesLock());
  return languages();
}

}  // namespace platform
