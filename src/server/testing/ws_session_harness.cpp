#include "server/testing/ws_session_harness.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fake_clock.h"
#include "server/ws/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "protocol/video_packet.h"

namespace corvala {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds GUARD{10};  // only against a hang; never a speed check

// What the session sent, in order.
class RecordingSender : public WsSender {
 public:
  struct Sent {
    bool binary = false;
    std::string data;
  };

  asio::awaitable<bool> send_text(std::string text) override;
  asio::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) override;

  void fail_from(std::size_t n);
  std::vector<Sent> sent() const;
  bool wait_for(std::size_t n, std::chrono::milliseconds guard = GUARD) const;

 private:
  bool record(bool binary, std::string data);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::size_t fail_from_ = SIZE_MAX;
};

class ManualStopWatch : public WsStopWatch {
 public:
  bool value() const override;
  bool changed() const override;
  asio::awaitable<void> wait_changed() override;
  void send(bool value);

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool value_ = false;
  bool changed_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace

struct WsSessionHarness::Impl {
  Impl() : strand(asio::make_strand(io)), inbox(std::make_unique<WsInbox>(strand)), work(io.get_executor()) {}

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<WsTimer> timer = std::make_shared<WsTimer>(clock);
  std::shared_ptr<FakeWallClock> wall = std::make_shared<FakeWallClock>();
  std::atomic<bool> login_valid{true};
  RecordingSender sender;
  ManualStopWatch stop;
  asio::io_context io;
  asio::thread_pool pool{2};
  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<WsInbox> inbox;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  WsSessionContext ctx;
  std::promise<WsOutcome> promise;
  std::future<WsOutcome> outcome = promise.get_future();
  std::atomic<int> login_checks{0};
};

asio::awaitable<bool> RecordingSender::send_text(std::string text) { co_return record(false, std::move(text)); }

asio::awaitable<bool> RecordingSender::send_binary(std::vector<std::uint8_t> bytes) {
  co_return record(true, std::string(bytes.begin(), bytes.end()));
}

bool RecordingSender::record(bool binary, std::string data) {
  std::lock_guard lock(mutex_);
  if (sent_.size() >= fail_from_) return false;
  sent_.push_back({binary, std::move(data)});
  changed_.notify_all();
  return true;
}

void RecordingSender::fail_from(std::size_t n) {
  std::lock_guard lock(mutex_);
  fail_from_ = n;
}

std::vector<RecordingSender::Sent> RecordingSender::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool RecordingSender::wait_for(std::size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return sent_.size() >= n; });
}

struct ManualStopWatch::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

bool ManualStopWatch::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool ManualStopWatch::changed() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

asio::awaitable<void> ManualStopWatch::wait_changed() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (changed_) co_return;
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void ManualStopWatch::send(bool value) {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    changed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock()) asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
}

namespace {

void append_box(std::vector<std::uint8_t>& out, const char* type, std::size_t payload) {
  std::uint32_t size = static_cast<std::uint32_t>(8 + payload);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  out.insert(out.end(), type, type + 4);
  for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(i));
}

}  // namespace

std::vector<std::uint8_t> test_fmp4(bool reset) {
  std::vector<std::uint8_t> fmp4;
  if (reset) {
    append_box(fmp4, "ftyp", 12);
    append_box(fmp4, "moov", 40);
  }
  append_box(fmp4, "moof", 20);
  append_box(fmp4, "mdat", 100);
  return fmp4;
}

std::vector<std::uint8_t> test_video_packet(bool reset, std::optional<std::uint64_t> media_epoch, bool diagnostics) {
  VideoHeader header;
  header.reset = reset;
  header.codec = "hvc1.1.6.L93.B0";
  header.width = 1280;
  header.height = 720;
  header.fps = 30;
  header.bitrate = 2'000'000;
  header.media_epoch = media_epoch;
  if (reset && diagnostics) {
    header.diagnostics = ResetDiagnostics{};
    header.diagnostics->media_epoch = 777;
  }
  auto fmp4 = test_fmp4(reset);
  auto packet = write_video_packet(header, fmp4);
  if (!packet) throw std::runtime_error(packet.error());
  return *packet;
}

void WsSessionHarness::to_hevc() {
  push_json({{"type", "stream"}, {"format", "hevc-fmp4"}});
  if (next_json() != json({{"type", "stream"}, {"format", "hevc-fmp4"}})) throw std::runtime_error("no stream reply");
}

void WsSessionHarness::start_first_generation() {
  start();
  next_json();
  to_hevc();
  pull(test_video_packet(true), true);
  next_json();
  next_binary();
}

void WsSessionHarness::pull(DesktopReply reply, bool hevc) {
  // The clock moves before the request arrives, so no pacing wait applies and
  // the arrival instant is known.
  advance(hevc ? std::chrono::nanoseconds(HEVC_REQUEST_GAP) : std::max<std::chrono::nanoseconds>(frame_interval, JPEG_MIN_INTERVAL));
  backend->queue_reply(hevc ? "video_packet" : "frame", std::move(reply));
  push_json({{"type", "frame"}});
}

WsSessionHarness::WsSessionHarness() : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

WsSessionHarness::~WsSessionHarness() {
  backend->release_held();
  impl_->stop.send(true);
  if (impl_->outcome.valid()) impl_->outcome.wait_for(GUARD);
  asio::post(impl_->strand, [this] { impl_->inbox->channel.cancel(); });
  impl_->work.reset();
  for (auto& thread : impl_->threads) thread.join();
  impl_->pool.join();
}

void WsSessionHarness::start() {
  Impl& impl = *impl_;
  impl.ctx.backend = backend;
  impl.ctx.blocking = impl.pool.get_executor();
  impl.ctx.timer = impl.timer;
  impl.ctx.wall_clock = impl.wall;
  impl.ctx.frame_interval = frame_interval;
  impl.ctx.session_valid = [&impl] {
    ++impl.login_checks;
    return impl.login_valid.load();
  };
  impl.ctx.identity = identity;
  backend->stamp_with([clock = impl.clock] { return clock->now(); });
  asio::co_spawn(impl.strand, run_session(impl.ctx, *impl.inbox, impl.sender, impl.stop),
                 [&impl](std::exception_ptr error, WsOutcome outcome) {
                   if (error) {
                     impl.promise.set_exception(error);
                   } else {
                     impl.promise.set_value(std::move(outcome));
                   }
                 });
  // Ready once the first tick has run: the session's instants are then set, so
  // the test may move the clock.
  for (auto deadline = std::chrono::steady_clock::now() + GUARD; std::chrono::steady_clock::now() < deadline;) {
    if (impl.login_checks.load() >= 1) return;
    if (impl.outcome.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return;
  }
}

void WsSessionHarness::push(WsIncoming::Kind kind, std::string payload) {
  asio::post(impl_->strand, [this, item = WsIncoming{kind, std::move(payload)}]() mutable {
    impl_->inbox->channel.async_send(boost::system::error_code{}, std::move(item), [](boost::system::error_code) {});
  });
}

json WsSessionHarness::next_json() {
  if (!impl_->sender.wait_for(cursor_ + 1)) throw std::runtime_error("no further message was sent");
  auto sent = impl_->sender.sent()[cursor_++];
  if (sent.binary) throw std::runtime_error("a binary message came where text was due");
  return json::parse(sent.data);
}

std::string WsSessionHarness::next_binary() {
  if (!impl_->sender.wait_for(cursor_ + 1)) throw std::runtime_error("no further message was sent");
  auto sent = impl_->sender.sent()[cursor_++];
  if (!sent.binary) throw std::runtime_error("a text message came where binary was due: " + sent.data);
  return sent.data;
}

std::size_t WsSessionHarness::unread() const { return impl_->sender.sent().size() - cursor_; }

std::string WsSessionHarness::sent_text(std::size_t n) const { return impl_->sender.sent().at(n).data; }

void WsSessionHarness::fail_sends_from(std::size_t n) { impl_->sender.fail_from(n); }

void WsSessionHarness::send_stop(bool value) { impl_->stop.send(value); }

void WsSessionHarness::advance(std::chrono::nanoseconds duration) {
  impl_->clock->advance(duration);
  impl_->timer->clock_moved();
}

void WsSessionHarness::set_login_valid(bool valid) { impl_->login_valid = valid; }

std::string WsSessionHarness::outcome() {
  if (outcome_text_) return *outcome_text_;
  if (impl_->outcome.wait_for(GUARD) != std::future_status::ready) return "<session still running>";
  outcome_text_ = impl_->outcome.get().error.value_or("");
  return *outcome_text_;
}

bool WsSessionHarness::ended_within(std::chrono::milliseconds guard) {
  return outcome_text_ || impl_->outcome.wait_for(guard) == std::future_status::ready;
}

bool WsSessionHarness::wait_login_checks(int n) const {
  for (auto deadline = std::chrono::steady_clock::now() + GUARD; std::chrono::steady_clock::now() < deadline;) {
    if (impl_->login_checks.load() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace corvala
