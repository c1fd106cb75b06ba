#include "protocol/reasons.h"

#include <array>

namespace corvala {
namespace {

constexpr std::array<std::string_view, 4> RESET_REASON_TEXTS = {
    "encoder-start", "queue-packet-limit", "queue-byte-limit", "queue-both-limits"};

constexpr std::array<std::string_view, 6> START_REASON_TEXTS = {
    "unspecified",          "stream-begin",          "restart-no-output",
    "restart-capture-size", "restart-encoder-error", "probe"};

template <std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, std::uint8_t value) {
  return value < N ? texts[value] : texts[0];
}

template <typename Enum, std::size_t N>
std::optional<Enum> parse_from(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view reset_reason_text(ResetReason reason) {
  return text_of(RESET_REASON_TEXTS, static_cast<std::uint8_t>(reason));
}

std::string_view encoder_start_reason_text(EncoderStartReason reason) {
  return text_of(START_REASON_TEXTS, static_cast<std::uint8_t>(reason));
}

std::optional<ResetReason> parse_reset_reason(std::string_view text) {
  return parse_from<ResetReason>(RESET_REASON_TEXTS, text);
}

std::optional<EncoderStartReason> parse_encoder_start_reason(std::string_view text) {
  return parse_from<EncoderStartReason>(START_REASON_TEXTS, text);
}

}  // namespace corvala
