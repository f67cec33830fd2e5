#include "base/json.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace base {

std::optional<std::string> writeCompactJson(const JsonFlatObject& object) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : object) {
    if (const double* number = std::get_if<double>(&value)) {
      if (!std::isfinite(*number)) {
        return std::nullopt;
      }
      json[key] = *number;
    } else {
      json[key] = std::get<std::string>(value);
    }
  }
  try {
    // The strict handler refuses text that is not valid UTF-8.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

struct JsonObject::Impl {
  nlohmann::json value;
};

JsonObject::JsonObject(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::optional<std::string> JsonObject::stringMember(std::string_view key) const {
  const auto found = impl_->value.find(key);
  if (found == impl_->value.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

namespace {

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The text with every number too large for a double (1e400, an integer of
// 400 digits) written as 0, which the parser would otherwise refuse though
// the text is valid JSON; nothing when there is none. Only numbers outside
// strings count; whatever is no number is left for the parser to judge.
std::optional<std::string> withNumbersInRange(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> tooLarge;
  bool inString = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (inString) {
      inString = c != '"';
      at += c == '\\' ? 2 : 1;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++at;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && isNumberByte(text[end])) {
      ++end;
    }
    const std::string number(text.substr(at, end - at));
    char* parsed = nullptr;
    if (std::isinf(std::strtod(number.c_str(), &parsed)) &&
        parsed == number.c_str() + number.size()) {
      tooLarge.emplace_back(at, end);
    }
    at = end;
  }
  if (tooLarge.empty()) {
    return std::nullopt;
  }
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : tooLarge) {
    out.append(text.substr(copied, begin - copied));
    out += '0';
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<JsonObject> readJsonObject(std::string_view text) {
  const std::optional<std::string> inRange = withNumbersInRange(text);
  if (inRange) {
    text = *inRange;
  }
  // Without exceptions the parser reports a syntax error as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) {
    return std::nullopt;
  }
  return JsonObject(std::make_shared<const JsonObject::Impl>(JsonObject::Impl{std::move(value)}));
}

}  // namespace base
