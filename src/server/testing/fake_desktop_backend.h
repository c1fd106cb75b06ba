#pragma once

// A scripted DesktopBackend for tests: records every request text, answers from
// per-type queues (a reply, an exception, or a reply held back until the test
// lets it go), and falls back to plain defaults.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/desktop_backend.h"
#include "platform/clock.h"

namespace corvala {

class FakeDesktopBackend : public DesktopBackend {
 public:
  DesktopReply handle_request(std::string_view request) override;
  std::vector<std::string> offered_formats() override;

  // Next reply to a request of `type` (FIFO per type).
  void queue_reply(const std::string& type, DesktopReply reply);
  void queue_json(const std::string& type, const nlohmann::json& reply);
  void queue_throw(const std::string& type);
  // The next request of `type` waits until release_held() before it answers `reply`.
  void queue_held(const std::string& type, DesktopReply reply);
  void release_held();

  // Answer to "status" when nothing is queued for it.
  void set_status(nlohmann::json status);
  void set_formats(std::vector<std::string> formats);

  // Records, with every request, the instant `now` gives.
  void stamp_with(std::function<MonotonicInstant()> now);
  std::vector<MonotonicInstant> stamps(const std::string& type) const;

  std::vector<std::string> requests() const;
  std::vector<std::string> request_types() const;
  std::size_t count(const std::string& type) const;
  // Waits (bounded by `guard`) until `n` requests of `type` have arrived.
  bool wait_for(const std::string& type, std::size_t n,
                std::chrono::milliseconds guard = std::chrono::seconds(10)) const;

 private:
  struct Action {
    enum class Kind { Reply, Throw, Held } kind = Kind::Reply;
    DesktopReply reply;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<MonotonicInstant> stamps_;
  std::function<MonotonicInstant()> now_;
  std::map<std::string, std::deque<Action>> queued_;
  nlohmann::json status_ = {{"capture", true}, {"control", false}, {"ready", true}};
  std::vector<std::string> formats_ = {"jpeg"};
  bool held_released_ = false;
};

DesktopReply json_reply(const nlohmann::json& value);

}  // namespace corvala
