#include "server/http/stop_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace corvala {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct StopSignalChannel {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<WakeChannel*> waiting;  // receivers suspended in changed()

  // Called with the mutex held.
  void wake_all() {
    for (auto* channel : waiting) channel->try_send(boost::system::error_code{});
  }
};

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto channel = std::make_shared<StopSignalChannel>();
  return {StopSender(channel), StopReceiver(channel, 0)};
}

StopSender::StopSender(std::shared_ptr<StopSignalChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

StopSender::StopSender(const StopSender& other) : StopSender(other.channel_) {}

StopSender::StopSender(StopSender&& other) noexcept : channel_(std::move(other.channel_)) {}

StopSender::~StopSender() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  if (--channel_->senders == 0) channel_->wake_all();
}

bool StopSender::send_true() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  if (channel_->receivers == 0) return false;
  channel_->value = true;
  ++channel_->version;
  channel_->wake_all();
  return true;
}

StopReceiver StopSender::subscribe() const {
  std::uint64_t version = 0;
  {
    std::lock_guard lock(channel_->mutex);
    version = channel_->version;
  }
  return StopReceiver(channel_, version);
}

std::size_t StopSender::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

StopReceiver::StopReceiver(std::shared_ptr<StopSignalChannel> channel, std::uint64_t seen)
    : channel_(std::move(channel)), seen_version_(seen) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
}

StopReceiver::StopReceiver(StopReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), seen_version_(other.seen_version_) {}

StopReceiver::~StopReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  --channel_->receivers;
}

bool StopReceiver::value() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->value;
}

bool StopReceiver::has_changed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->version != seen_version_;
}

namespace {

// Registers a wake channel for the time one receiver waits.
class WaitRegistration {
 public:
  WaitRegistration(StopSignalChannel& signal, WakeChannel& channel) : signal_(signal), channel_(channel) {
    signal_.waiting.push_back(&channel_);  // the caller holds the mutex
  }
  ~WaitRegistration() {
    std::lock_guard lock(signal_.mutex);
    std::erase(signal_.waiting, &channel_);
  }

 private:
  StopSignalChannel& signal_;
  WakeChannel& channel_;
};

}  // namespace

asio::awaitable<void> StopReceiver::changed() {
  WakeChannel wake(co_await asio::this_coro::executor, 1);
  std::unique_ptr<WaitRegistration> registration;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->version != seen_version_) {
      seen_version_ = channel_->version;
      co_return;
    }
    if (channel_->senders == 0) co_return;
    registration = std::make_unique<WaitRegistration>(*channel_, wake);
  }
  auto [error] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
  registration.reset();
  if (error) co_return;  // cancelled: the change stays unseen
  std::lock_guard lock(channel_->mutex);
  seen_version_ = channel_->version;
}

asio::awaitable<void> shutdown_signal(StopReceiver& stop) {
  if (stop.value()) co_return;
  co_await stop.changed();
}

}  // namespace corvala
