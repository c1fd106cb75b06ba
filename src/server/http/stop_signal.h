#pragma once

// StopSignal: a watch-style channel of one bool that starts false and is only
// ever sent true. Any number of senders and receivers; a receiver reads the
// current value and can wait for the next change.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvala {

struct StopSignalChannel;
class StopReceiver;

class StopSender {
 public:
  StopSender(const StopSender& other);
  StopSender(StopSender&& other) noexcept;
  StopSender& operator=(const StopSender&) = delete;
  StopSender& operator=(StopSender&&) = delete;
  ~StopSender();

  // Stores true, counts a change and wakes every waiting receiver. Does nothing
  // and answers false when no receiver is left.
  bool send_true() const;
  // A new receiver that has seen the current value.
  StopReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopSender(std::shared_ptr<StopSignalChannel> channel);
  std::shared_ptr<StopSignalChannel> channel_;
};

class StopReceiver {
 public:
  StopReceiver(StopReceiver&& other) noexcept;
  StopReceiver& operator=(StopReceiver&&) = delete;
  StopReceiver(const StopReceiver&) = delete;
  ~StopReceiver();

  // The current value.
  bool value() const;
  // Whether a change happened that changed() has not yet reported.
  bool has_changed() const;
  // Completes at the next change not yet seen (at once when one is pending), or
  // when every sender is gone. Supports cancellation (it then completes early).
  boost::asio::awaitable<void> changed();

 private:
  friend class StopSender;
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  StopReceiver(std::shared_ptr<StopSignalChannel> channel, std::uint64_t seen);
  std::shared_ptr<StopSignalChannel> channel_;
  std::uint64_t seen_version_ = 0;
};

// A new channel with value false: its first sender and its first receiver.
std::pair<StopSender, StopReceiver> make_stop_signal();

// Completes once: at once if the receiver reads true, else at the next change.
boost::asio::awaitable<void> shutdown_signal(StopReceiver& stop);

}  // namespace corvala
