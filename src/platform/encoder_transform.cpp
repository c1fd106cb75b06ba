#include "platform/encoder_transform.h"

#include <cstdio>

namespace corvala {

std::string TransformError::description() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08X", code);
  if (message.empty()) return code_text;
  return message + " (" + code_text + ")";
}

std::string_view transform_code_message(std::uint32_t code) {
  switch (code) {
    case NO_EVENTS_AVAILABLE_CODE: return "There are no events available in the queue.";
    case TRANSFORM_STREAM_CHANGE_CODE: return "The format of the output stream has changed.";
    case TRANSFORM_NEED_MORE_INPUT_CODE: return "The transform needs more input to produce output.";
    case NOT_ACCEPTING_CODE: return "The request is invalid in the current state.";
    case ATTRIBUTE_NOT_FOUND_CODE: return "The requested attribute was not found.";
    case NOT_IMPLEMENTED_CODE: return "Not implemented";
    case INVALID_ARGUMENT_CODE: return "The parameter is incorrect.";
    case UNEXPECTED_CODE: return "Catastrophic failure";
    case GENERIC_FAILURE_CODE: return "Unspecified error";
    default: return {};
  }
}

TransformError transform_error(std::uint32_t code) {
  return TransformError{code, std::string(transform_code_message(code))};
}

std::shared_ptr<MediaBuffer> MediaBuffer::nv12(std::uint32_t width, std::uint32_t height) {
  auto buffer = std::make_shared<MediaBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->pitch = (std::size_t{width} + 63) / 64 * 64;
  buffer->data.resize(buffer->pitch * height / 2 * 3);
  return buffer;
}

std::shared_ptr<MediaBuffer> MediaBuffer::memory(std::size_t capacity) {
  auto buffer = std::make_shared<MediaBuffer>();
  buffer->data.resize(capacity);
  return buffer;
}

TransformResult<void> MediaType::set_guid(MediaKey key, MediaGuid value) {
  guids_[key] = value;
  return {};
}

TransformResult<void> MediaType::set_u32(MediaKey key, std::uint32_t value) {
  numbers_[key] = value;
  return {};
}

TransformResult<void> MediaType::set_u64(MediaKey key, std::uint64_t value) {
  numbers_[key] = value;
  return {};
}

TransformResult<MediaGuid> MediaType::get_guid(MediaKey key) const {
  auto found = guids_.find(key);
  if (found == guids_.end()) return std::unexpected(transform_error(ATTRIBUTE_NOT_FOUND_CODE));
  return found->second;
}

TransformResult<std::uint32_t> MediaType::get_u32(MediaKey key) const {
  auto found = numbers_.find(key);
  if (found == numbers_.end()) return std::unexpected(transform_error(ATTRIBUTE_NOT_FOUND_CODE));
  return static_cast<std::uint32_t>(found->second);
}

TransformResult<std::uint64_t> MediaType::get_u64(MediaKey key) const {
  auto found = numbers_.find(key);
  if (found == numbers_.end()) return std::unexpected(transform_error(ATTRIBUTE_NOT_FOUND_CODE));
  return found->second;
}

std::string_view codec_property_guid(CodecProperty property) {
  switch (property) {
    case CodecProperty::LowLatencyMode: return "9C27891A-ED7A-40E1-88E8-B22727A024EE";
    case CodecProperty::CommonRealTime: return "143A0FF6-A131-43DA-B81E-98FBB8EC378E";
    case CodecProperty::DefaultBPictureCount: return "8D390AAC-DC5C-4200-B57F-814D04BABAB2";
    case CodecProperty::GopSize: return "95F31B26-95A4-41AA-9303-246A7FC6EEF1";
    case CodecProperty::ForceKeyFrame: return "398C1B98-8353-475A-9EF2-8F265D260345";
  }
  return {};
}

}  // namespace corvala
