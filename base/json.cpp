#include "base/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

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

std::optional<JsonObject> readJsonObject(std::string_view text) {
  // Without exceptions the parser reports a syntax error as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) {
    return std::nullopt;
  }
  return JsonObject(std::make_shared<const JsonObject::Impl>(JsonObject::Impl{std::move(value)}));
}

}  // namespace base
