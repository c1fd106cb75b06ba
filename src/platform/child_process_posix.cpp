#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_process.h"

namespace corvala {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, const char* folder, int out_write,
                             int err_write, int status_write, pid_t parent) {
  auto fail = [&](int error) {
    ssize_t ignored = ::write(status_write, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The owner may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail(errno);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_write, STDOUT_FILENO) < 0 ||
      ::dup2(err_write, STDERR_FILENO) < 0) {
    fail(errno);
  }
  // Every other descriptor of the host is close-on-exec, the status pipe too.
  if (::chdir(folder) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

int ChildProcess::take_stdout() { return std::exchange(out_, -1); }
int ChildProcess::take_stderr() { return std::exchange(err_, -1); }

void ChildProcess::kill_and_wait() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it had not yet made its own group
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  close_fd(out_);
  close_fd(err_);
}

std::expected<ChildProcess, int> spawn_child(const ChildSpec& spec) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> argument_texts;
  argument_texts.push_back(spec.program.string());
  argument_texts.insert(argument_texts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : spec.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string folder = spec.working_folder.string();

  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {out, err, status}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return std::unexpected(error);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_all();
    return std::unexpected(error);
  }
  if (pid == 0) exec_child(argv.data(), envp.data(), folder.c_str(), out[1], err[1], status[1], parent);

  // Also here, so that a kill of the group right after this returns reaches it.
  ::setpgid(pid, pid);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status[1]);
  int child_error = 0;
  ssize_t got;
  do got = ::read(status[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  close_fd(status[0]);
  ChildProcess child(pid, out[0], err[0]);
  if (got > 0) {
    child.kill_and_wait();
    return std::unexpected(child_error != 0 ? child_error : ENOEXEC);
  }
  return child;
}

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace corvala
