#include "protocol/strict_json.h"

#include <utility>
#include <vector>

namespace corvala {
namespace {

using nlohmann::json;

// Arrays and objects may nest at most this deep minus one.
constexpr std::size_t MAX_DEPTH = 128;

// SAX consumer that builds the value and refuses duplicates and deep nesting.
class StrictDomBuilder {
 public:
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  bool key(json::string_t& name) {
    json& object = *stack_.back();
    if (object.contains(name)) return false;
    slot_ = &object[name];
    return true;
  }

  json take() { return std::move(root_); }

 private:
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (stack_.size() + 1 >= MAX_DEPTH) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

}  // namespace

bool hides_bytes_from_json_reader(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF");
}

std::optional<json> read_strict_json(std::string_view text) {
  if (hides_bytes_from_json_reader(text)) return std::nullopt;
  StrictDomBuilder builder;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

std::optional<std::uint64_t> strict_unsigned(const json& value, std::uint64_t max) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

std::optional<StrictObject> StrictObject::open(const json& value,
                                               std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& [name, member] : value.items()) {
    bool known = false;
    for (std::string_view allowed : names) known = known || allowed == name;
    if (!known) return std::nullopt;
  }
  return StrictObject(value);
}

const json* StrictObject::optional_member(std::string_view name) const {
  const auto it = object_->find(name);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

const json* StrictObject::required(std::string_view name) {
  const json* value = optional_member(name);
  if (value == nullptr) ok_ = false;
  return value;
}

std::uint64_t StrictObject::unsigned_member(std::string_view name, std::uint64_t max) {
  const json* value = required(name);
  if (value == nullptr) return 0;
  const auto number = strict_unsigned(*value, max);
  if (!number) ok_ = false;
  return number.value_or(0);
}

std::optional<std::uint64_t> StrictObject::optional_unsigned_member(std::string_view name,
                                                                    std::uint64_t max) {
  const json* value = optional_member(name);
  if (value == nullptr) return std::nullopt;
  const auto number = strict_unsigned(*value, max);
  if (!number) ok_ = false;
  return number;
}

double StrictObject::double_member(std::string_view name) {
  const json* value = required(name);
  if (value == nullptr) return 0;
  if (!value->is_number()) {
    ok_ = false;
    return 0;
  }
  return value->get<double>();
}

bool StrictObject::bool_member(std::string_view name) {
  const json* value = required(name);
  if (value == nullptr) return false;
  if (!value->is_boolean()) {
    ok_ = false;
    return false;
  }
  return value->get<bool>();
}

std::string StrictObject::string_member(std::string_view name) {
  const json* value = required(name);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    ok_ = false;
    return {};
  }
  return value->get<std::string>();
}

}  // namespace corvala
