#include "common/utf8.h"

namespace corvala {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

}  // namespace

Utf8Sequence read_utf8_sequence(std::string_view bytes) {
  constexpr Utf8Sequence BROKEN{0, 1, Utf8Form::Broken};
  const auto lead = static_cast<unsigned char>(bytes.front());
  if (lead < 0x80) return {lead, 1, Utf8Form::WellFormed};
  std::size_t length = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return BROKEN;
  }
  if (bytes.size() < length) return BROKEN;
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation(bytes[k])) return BROKEN;
    code = (code << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  }
  // The smallest code point that needs `length` bytes.
  constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  Utf8Form form = Utf8Form::WellFormed;
  if (code > 0x10FFFF) {
    form = Utf8Form::BeyondUnicode;
  } else if (is_surrogate(code)) {
    form = Utf8Form::Surrogate;
  } else if (code < SMALLEST[length]) {
    form = Utf8Form::Overlong;
  }
  return {code, length, form};
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Utf8Sequence sequence = read_utf8_sequence(bytes);
  return sequence.form == Utf8Form::WellFormed ? sequence.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::size_t utf8_character_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) {
    if (!is_continuation(byte)) ++count;
  }
  return count;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    ++end;
    while (end < text.size() && is_continuation(text[end])) ++end;
  }
  return end;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t length = max_bytes;
  while (length > 0 && is_continuation(text[length])) --length;
  return length;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

std::optional<std::string> utf8_from_utf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (is_surrogate(code)) {
      return std::nullopt;
    }
    append_utf8(out, code);
  }
  return out;
}

}  // namespace corvala
