#include "server/testing/fake_desktop_backend.h"

#include <stdexcept>

namespace corvala {

using nlohmann::json;

DesktopReply json_reply(const json& value) {
  std::string text = value.dump();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

namespace {

std::string type_of(std::string_view request) {
  json value = json::parse(request, nullptr, false);
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return {};
  return value["type"].get<std::string>();
}

}  // namespace

DesktopReply FakeDesktopBackend::handle_request(std::string_view request) {
  std::string type = type_of(request);
  std::unique_lock lock(mutex_);
  requests_.emplace_back(request);
  stamps_.push_back(now_ ? now_() : MonotonicInstant{});
  changed_.notify_all();
  auto& queue = queued_[type];
  if (queue.empty()) {
    if (type == "status") return json_reply(status_);
    if (type == "frame" || type == "video_packet") return std::vector<std::uint8_t>{};
    return json_reply({{"ok", true}});
  }
  Action action = std::move(queue.front());
  queue.pop_front();
  if (action.kind == Action::Kind::Throw) throw std::runtime_error("scripted failure");
  if (action.kind == Action::Kind::Held) {
    changed_.wait(lock, [this] { return held_released_; });
    held_released_ = false;
  }
  return std::move(action.reply);
}

std::vector<std::string> FakeDesktopBackend::offered_formats() {
  std::lock_guard lock(mutex_);
  return formats_;
}

void FakeDesktopBackend::queue_reply(const std::string& type, DesktopReply reply) {
  std::lock_guard lock(mutex_);
  queued_[type].push_back({Action::Kind::Reply, std::move(reply)});
}

void FakeDesktopBackend::queue_json(const std::string& type, const json& reply) {
  queue_reply(type, json_reply(reply));
}

void FakeDesktopBackend::queue_throw(const std::string& type) {
  std::lock_guard lock(mutex_);
  queued_[type].push_back({Action::Kind::Throw, {}});
}

void FakeDesktopBackend::queue_held(const std::string& type, DesktopReply reply) {
  std::lock_guard lock(mutex_);
  queued_[type].push_back({Action::Kind::Held, std::move(reply)});
}

void FakeDesktopBackend::release_held() {
  std::lock_guard lock(mutex_);
  held_released_ = true;
  changed_.notify_all();
}

void FakeDesktopBackend::set_status(json status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void FakeDesktopBackend::set_formats(std::vector<std::string> formats) {
  std::lock_guard lock(mutex_);
  formats_ = std::move(formats);
}

void FakeDesktopBackend::stamp_with(std::function<MonotonicInstant()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

std::vector<MonotonicInstant> FakeDesktopBackend::stamps(const std::string& type) const {
  std::lock_guard lock(mutex_);
  std::vector<MonotonicInstant> found;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (type_of(requests_[i]) == type) found.push_back(stamps_[i]);
  }
  return found;
}

std::vector<std::string> FakeDesktopBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeDesktopBackend::request_types() const {
  std::vector<std::string> types;
  for (const auto& request : requests()) types.push_back(type_of(request));
  return types;
}

std::size_t FakeDesktopBackend::count(const std::string& type) const {
  std::size_t n = 0;
  for (const auto& request : requests()) n += type_of(request) == type;
  return n;
}

bool FakeDesktopBackend::wait_for(const std::string& type, std::size_t n,
                                  std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, guard, [&] {
    std::size_t seen = 0;
    for (const auto& request : requests_) seen += type_of(request) == type;
    return seen >= n;
  });
}

}  // namespace corvala
