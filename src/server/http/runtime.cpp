#include "server/http/runtime.h"

#include <cstdio>
#include <exception>
#include <string>

#include "common/thread_name.h"

namespace corvala {
namespace {

void run_named(boost::asio::io_context& context, const char* name) {
  set_current_thread_name(name);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Corvala server: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "Corvala server: unknown exception\n");
    }
  }
}

}  // namespace

std::thread start_thread(std::move_only_function<void()> body) { return std::thread(std::move(body)); }

ServerRuntime::ServerRuntime(const ThreadStarter& start) {
  workers_.emplace(SERVER_WORKER_THREADS);
  blocking_.emplace(SERVER_BLOCKING_THREADS);
  workers_guard_.emplace(workers_->get_executor());
  blocking_guard_.emplace(blocking_->get_executor());
  try {
    for (int i = 0; i < SERVER_WORKER_THREADS; ++i) {
      threads_.push_back(start([this] { run_named(*workers_, "pebbleton-work"); }));
    }
    for (int i = 0; i < SERVER_BLOCKING_THREADS; ++i) {
      threads_.push_back(start([this] { run_named(*blocking_, "pebbleton-block"); }));
    }
  } catch (...) {
    // A joinable thread left behind would end the process.
    release();
    throw;
  }
}

ServerRuntime::~ServerRuntime() { release(); }

void ServerRuntime::release() {
  if (released_) return;
  released_ = true;
  // Workers stop between handlers; blocking calls already running finish, those
  // not yet started are dropped with the contexts below.
  workers_guard_.reset();
  blocking_guard_.reset();
  workers_->stop();
  blocking_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Dropping the queued work ends every task where it stands; their frames'
  // destructors (a WebSocket session's guard, permits) run here, while both
  // contexts still exist.
  workers_->shutdown();
  blocking_->shutdown();
  workers_.reset();
  blocking_.reset();
}

}  // namespace corvala
