#pragma once

// The server's asynchronous runtime: two worker threads that run every
// connection, request and WebSocket session, and a blocking pool for desktop
// calls. Owned by the server thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace corvala {

inline constexpr int SERVER_WORKER_THREADS = 2;
inline constexpr int SERVER_BLOCKING_THREADS = 4;

// Starts a thread that runs `body`; throws std::system_error when it cannot.
// Tests put in one that fails.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()> body)>;

// A plain std::thread.
std::thread start_thread(std::move_only_function<void()> body);

class ServerRuntime {
 public:
  // Starts the worker threads and the blocking pool. When one cannot be
  // started, the ones already running are stopped and joined, and the
  // std::system_error is passed on.
  explicit ServerRuntime(const ThreadStarter& start = start_thread);
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // Runs connections, handlers and sessions.
  boost::asio::any_io_executor workers() { return workers_->get_executor(); }
  // Runs blocking desktop calls.
  boost::asio::any_io_executor blocking() { return blocking_->get_executor(); }
  boost::asio::io_context& worker_context() { return *workers_; }

  // Stops the workers, waits for blocking work already running, then drops every
  // task still open. Runs once; the destructor calls it too.
  void release();

 private:
  // Lets release() destroy the queued work of both contexts before either is
  // freed: a task queued on one may hold work counted on the other.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::optional<Context> workers_;
  std::optional<Context> blocking_;
  std::optional<WorkGuard> workers_guard_;
  std::optional<WorkGuard> blocking_guard_;
  std::vector<std::thread> threads_;
  bool released_ = false;
};

}  // namespace corvala
