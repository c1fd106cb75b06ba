// The console host as a process on a private Xvfb: what other local users can
// read of it, and the limits it runs with.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/xvfb_fixture.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How often `secret` occurs in the writable memory of process `pid` (the test
// is its parent, so it may read that memory).
std::size_t copies_in_memory(pid_t pid, const std::string& secret) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) throw std::runtime_error("cannot open " + proc + "/mem");
  std::istringstream maps(read_file(proc + "/maps"));
  std::size_t copies = 0;
  std::string line;
  std::vector<char> chunk(1 << 20);
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
    if (permissions[0] != 'r' || permissions[1] != 'w') continue;
    // Chunks overlap by the secret's length less one, so that none is missed at a seam.
    for (unsigned long at = start; at < end;) {
      const std::size_t want = std::min<std::size_t>(chunk.size(), end - at);
      const ssize_t got = ::pread(memory, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::string_view text(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t found = text.find(secret); found != std::string_view::npos; found = text.find(secret, found + 1)) {
        ++copies;
      }
      if (static_cast<std::size_t>(got) < want || at + got >= end) break;
      at += static_cast<std::size_t>(got) - (secret.size() - 1);
    }
  }
  ::close(memory);
  return copies;
}

// The copies of `secret` still in the process's memory once they had up to
// 20 s to go (freed memory is wiped as the host gets to it).
std::size_t copies_left(pid_t pid, const std::string& secret) {
  std::size_t copies = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    copies = copies_in_memory(pid, secret);
    if (copies == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  return copies;
}

// In a forked child: becomes the host with `args`.
[[noreturn]] void exec_host(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(CORVALA_HOST_BINARY));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(CORVALA_HOST_BINARY, argv.data());
  ::_exit(127);
}

// The host started with `args`, its standard output on a pipe, the soft limit
// of open descriptors lowered to `soft_descriptors` (never above the hard one),
// and PEBBLETON_PASSWORD set to `password_variable` when one is given.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, rlim_t soft_descriptors, const std::string& password_variable = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min(limit.rlim_max, soft_descriptors);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (const char* name : {"PEBBLETON_PASSWORD", "PEBBLETON_PORT", "PEBBLETON_LAN", "PEBBLETON_DEV_NO_AUTH"}) {
        ::unsetenv(name);
      }
      if (!password_variable.empty()) ::setenv("PEBBLETON_PASSWORD", password_variable.c_str(), 1);
      ::dup2(out[1], STDOUT_FILENO);
      exec_host(args);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // Standard output up to the banner's last line; empty when it does not come.
  std::string wait_for_banner() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto read_more = [&](std::string& text) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      text.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    // One string returned on every path, so that it is returned in place, not
    // moved (GCC 12 misjudges the move of a short string's inline buffer).
    std::string text;
    while (text.find("Press Ctrl+C to stop the process.\n") == std::string::npos) {
      if (!read_more(text)) {
        text.clear();
        break;
      }
    }
    return text;
  }

  // Sends SIGTERM and returns the exit code (-1 when it did not exit normally).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs the host with `args` as a user that may start no thread beyond its
// first (root is not bound by the limit: an unprivileged user stands in).
// Its standard error and its wait status.
std::pair<std::string, int> run_without_threads(const std::vector<std::string>& args) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    const rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(126);
    exec_host(args);
  }
  ::close(err[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char chunk[512];
    const ssize_t n = ::read(err[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {text, status};
}

TEST(ConsoleHostProcess, EndsWithAnErrorWhenTheDesktopHasNoThreadForItsInput) {
  const auto [err, status] = run_without_threads({"--port", "0"});
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": " << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_TRUE(err.starts_with("Error: \"无法启动输入线程: ")) << err;
  EXPECT_TRUE(err.ends_with("\"\n")) << err;
}

TEST(ConsoleHostProcess, KeepsThePasswordOutOfItsCommandLineAndRaisesItsDescriptorLimit) {
  testing::XvfbServer server(testing::XvfbOptions{640, 480});
  const std::string password = "a-password-from-the-command-line";
  HostProcess host({"--port", "0", "--password", password, "--fps", "5"}, 256);
  const std::string banner = host.wait_for_banner();
  ASSERT_FALSE(banner.empty()) << "the host did not start";
  EXPECT_NE(banner.find("Access password: " + password + "\n"), std::string::npos) << "still shown to its user";

  // What every local user can read, while the host serves.
  const std::string cmdline = read_file("/proc/" + std::to_string(host.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(password), std::string::npos);
  EXPECT_EQ(cmdline.find("-from-"), std::string::npos) << "no part of it either";
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 4),
            (std::vector<std::string>{"--port", "0", "--password"}));
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--fps", "5"}));

  // Started with a soft limit of 256 open descriptors, it runs with the hard limit.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  std::istringstream limits(read_file("/proc/" + std::to_string(host.pid()) + "/limits"));
  std::string line;
  std::string open_files;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) open_files = line;
  }
  std::istringstream fields(open_files.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << open_files;
  EXPECT_EQ(hard, ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max)) << open_files;

  EXPECT_EQ(host.stop(), 0);
}

// Once the banner has shown it, no copy of the password is left in the host's
// memory, whether it was given or generated (it may take the host a moment
// past the banner to wipe its own).
TEST(ConsoleHostProcess, KeepsNoCopyOfThePasswordOnceTheBannerShowedIt) {
  testing::XvfbServer server(testing::XvfbOptions{640, 480});
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given" : "generated");
    std::vector<std::string> args = {"--port", "0"};
    if (given) args.insert(args.end(), {"--password", "a-password-given-on-the-command-line"});
    HostProcess host(args, 1024);
    const std::string banner = host.wait_for_banner();
    ASSERT_FALSE(banner.empty()) << "the host did not start";
    const std::string label = "Access password: ";
    const std::size_t at = banner.find(label) + label.size();
    const std::string password = banner.substr(at, banner.find('\n', at) - at);
    ASSERT_GE(password.size(), 12u) << banner;
    EXPECT_EQ(copies_left(host.pid(), password), 0u);
    EXPECT_EQ(host.stop(), 0);
  }
}

// Started with its standard output on a pipe nobody reads (`| true`), the host
// is not killed by the broken pipe: it ends with the reason and code 1.
TEST(ConsoleHostProcess, EndsWithTheReasonWhenNobodyReadsItsBanner) {
  testing::XvfbServer server(testing::XvfbOptions{640, 480});
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(out[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execl(CORVALA_HOST_BINARY, CORVALA_HOST_BINARY, "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string errors;
  char chunk[512];
  pollfd ready{err[0], POLLIN, 0};
  // Generous: a host that goes on serving never ends its standard error.
  for (ssize_t n = 1; n > 0 && ::poll(&ready, 1, 60'000) > 0;) {
    n = ::read(err[0], chunk, sizeof chunk);
    if (n > 0) errors.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  ::kill(pid, SIGKILL);  // no-op once it has ended
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(errors.starts_with("Error: \"无法输出启动信息：Broken pipe")) << errors;
}

// One answer on a connection to the host's port, read as far as its body's length.
std::string exchange_on(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  for (;;) {
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = answer.find("content-length: ");
      const std::size_t length = length_at < head_end ? std::stoul(answer.substr(length_at + 16)) : 0;
      if (answer.size() >= head_end + 4 + length) return answer;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return answer;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// A password from the environment leaves it once read, and logins leave no
// copy of what they carried: not one whose connection stays open, not bodies
// the host refuses (a bare string, a string it cannot read).
TEST(ConsoleHostProcess, KeepsNoCopyOfAPasswordFromTheEnvironmentOrALogin) {
  testing::XvfbServer server(testing::XvfbOptions{640, 480});
  const std::string password = "a-password-from-the-environment";
  HostProcess host({"--port", "0"}, 1024, password);
  const std::string banner = host.wait_for_banner();
  ASSERT_NE(banner.find("Access password: " + password + "\n"), std::string::npos) << banner;
  const std::string label = "http://127.0.0.1:";
  const auto port = static_cast<std::uint16_t>(std::stoul(banner.substr(banner.find(label) + label.size())));
  EXPECT_EQ(read_file("/proc/" + std::to_string(host.pid()) + "/environ").find(password), std::string::npos);

  const auto login = [&](const std::string& body) {
    const std::string at = "127.0.0.1:" + std::to_string(port);
    return "POST /api/login HTTP/1.1\r\nhost: " + at + "\r\norigin: http://" + at +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const int kept = connect_to(port);
  EXPECT_TRUE(exchange_on(kept, login(R"({"password":")" + password + R"("})")).starts_with("HTTP/1.1 200 "));
  const std::pair<std::string, const char*> refused[] = {
      {"\"" + password + "\"", "HTTP/1.1 422 "},
      {R"({"password":")" + password, "HTTP/1.1 400 "},
      {R"({"password":")" + password + "\x01\"}", "HTTP/1.1 400 "},
  };
  for (const auto& [body, status] : refused) {
    const int fd = connect_to(port);
    EXPECT_TRUE(exchange_on(fd, login(body)).starts_with(status)) << body;
    ::close(fd);
  }
  EXPECT_EQ(copies_left(host.pid(), password), 0u);
  ::close(kept);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace corvala
