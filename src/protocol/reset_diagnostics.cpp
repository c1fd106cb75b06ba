#include "protocol/reset_diagnostics.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <string_view>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

using nlohmann::json;

// One field written under its wire name, by the field's type.
template <typename Json>
void write_value(Json& out, std::string_view name, double ms) {
  if (std::isfinite(ms)) {
    out[std::string(name)] = ms;
  } else {
    out[std::string(name)] = nullptr;
  }
}
template <typename Json>
void write_value(Json& out, std::string_view name, EncoderStartReason reason) {
  out[std::string(name)] = encoder_start_reason_text(reason);
}
template <typename Json>
void write_value(Json& out, std::string_view name, ResetReason reason) {
  out[std::string(name)] = reset_reason_text(reason);
}
template <typename Json, std::unsigned_integral Value>
void write_value(Json& out, std::string_view name, Value value) {
  out[std::string(name)] = value;
}

// Fills `out` in declared order; json sorts the members, ordered_json keeps them.
template <typename Json>
void put_members(Json& out, const ResetDiagnostics& d) {
  for_each_reset_member(d, [&out](const auto& member, const auto& value) { write_value(out, member.name, value); });
}

// One member read into its field, by the field's type.
void read_value(StrictObject& o, std::string_view name, double& out) { out = o.double_member(name); }
void read_value(StrictObject& o, std::string_view name, std::uint8_t& out) {
  out = static_cast<std::uint8_t>(o.unsigned_member(name, U8_MAX));
}
void read_value(StrictObject& o, std::string_view name, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(o.unsigned_member(name, U32_MAX));
}
void read_value(StrictObject& o, std::string_view name, std::uint64_t& out) {
  out = o.unsigned_member(name, U64_MAX);
}
void read_value(StrictObject& o, std::string_view name, EncoderStartReason& out) {
  const auto reason = parse_encoder_start_reason(o.string_member(name));
  if (!reason) o.refuse();
  out = reason.value_or(EncoderStartReason::Unspecified);
}
void read_value(StrictObject& o, std::string_view name, ResetReason& out) {
  const auto reason = parse_reset_reason(o.string_member(name));
  if (!reason) o.refuse();
  out = reason.value_or(ResetReason::EncoderStart);
}

}  // namespace

json reset_diagnostics_to_json(const ResetDiagnostics& diagnostics) {
  json out = json::object();
  put_members(out, diagnostics);
  return out;
}

std::string write_reset_diagnostics(const ResetDiagnostics& diagnostics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  put_members(out, diagnostics);
  return out.dump();
}

std::optional<ResetDiagnostics> parse_reset_diagnostics(const json& value) {
  auto object = std::apply(
      [&value](const auto&... members) { return StrictObject::open(value, {members.name...}); },
      ResetDiagnostics::members());
  if (!object) return std::nullopt;
  ResetDiagnostics d;
  for_each_reset_member(d, [&](const auto& member, auto& field) { read_value(*object, member.name, field); });
  if (!object->ok()) return std::nullopt;
  return d;
}

void put_encoder_start_reason_field(json& object, EncoderStartReason reason) {
  object["encoderStartReason"] = encoder_start_reason_text(reason);
}

void put_reset_reason_field(json& object, ResetReason reason) {
  object["resetReason"] = reset_reason_text(reason);
}

void put_last_reset_reason_field(json& object, std::optional<ResetReason> reason) {
  if (reason) {
    object["lastResetReason"] = reset_reason_text(*reason);
  } else {
    object["lastResetReason"] = nullptr;
  }
}

}  // namespace corvala
