// JSON writing and reading.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A flat JSON object whose values are texts or numbers.
using JsonMemberValue = std::variant<std::string, double>;
using JsonFlatObject = std::vector<std::pair<std::string, JsonMemberValue>>;

// Compact JSON text (no white space between tokens), or nothing when the
// object cannot be written: a number that is not finite, or text that is not
// valid UTF-8.
std::optional<std::string> writeCompactJson(const JsonFlatObject& object);

// An object read from JSON text.
class JsonObject {
 public:
  struct Impl;
  explicit JsonObject(std::shared_ptr<const Impl> impl);

  // The member's value when it is a JSON string; nothing when the member is
  // missing or holds anything else.
  [[nodiscard]] std::optional<std::string> stringMember(std::string_view key) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The object when `text` holds exactly one JSON text whose top-level value is
// an object; nothing otherwise.
std::optional<JsonObject> readJsonObject(std::string_view text);

}  // namespace base
