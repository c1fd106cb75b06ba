#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_process.h"

namespace corvala {
namespace {

// What the keeper tells its owner once: the child runs (step none, its pid),
// or which step failed.
struct StartReport {
  ChildStep step = ChildStep::none;
  int error = 0;
  pid_t pid = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything below until spawn_child runs in forked processes of a threaded
// owner that never exec: system calls only, no allocation, no locks.

void write_report(int fd, const StartReport& report) {
  ssize_t n;
  do n = ::write(fd, &report, sizeof report);
  while (n < 0 && errno == EINTR);
}

bool read_report(int fd, StartReport& report) {
  std::size_t done = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  while (done < sizeof report) {
    const ssize_t n = ::read(fd, bytes + done, sizeof report - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void close_from(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  struct rlimit limit {};
  rlim_t end = 1U << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
  if (last < end) end = last;
  for (rlim_t fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor of 3 and above except the `count` in `keep`.
void close_all_but(int* keep, int count) {
  for (int i = 1; i < count; ++i) {  // a handful: insertion sort
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  unsigned next = 3;
  for (int i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned>(keep[i]);
    if (fd > next) close_from(next, fd - 1);
    if (fd >= next) next = fd + 1;
  }
  close_from(next, ~0U);
}

// The process id in the field after the command name of /proc/<pid>/stat.
pid_t parent_of(int proc_fd, const char* pid_text) {
  char path[64];
  std::size_t length = 0;
  while (pid_text[length] != '\0' && length < 20) {
    path[length] = pid_text[length];
    ++length;
  }
  for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[length++] = c;
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  ssize_t n;
  do n = ::read(fd, stat, sizeof stat - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  // The command name may hold anything, a parenthesis too: the last one ends it.
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (stat[i] == ')') close_paren = i;
  }
  if (close_paren < 0) return -1;
  ssize_t i = close_paren + 1;
  while (i < n && stat[i] == ' ') ++i;
  while (i < n && stat[i] != ' ') ++i;  // the state letter
  while (i < n && stat[i] == ' ') ++i;
  pid_t parent = 0;
  bool digits = false;
  for (; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    parent = parent * 10 + (stat[i] - '0');
    digits = true;
  }
  return digits ? parent : -1;
}

// SIGKILL to every child of `self`; how many took it, or -1 when /proc
// cannot be read.
int kill_children(pid_t self) {
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return -1;
  int killed = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(proc_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      pid_t pid = 0;
      bool number = true;
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        else pid = pid * 10 + (*c - '0');
      }
      if (!number || parent_of(proc_fd, name) != self) continue;
      if (::kill(pid, SIGKILL) == 0) ++killed;
    }
  }
  ::close(proc_fd);
  return killed;
}

// Reaps whatever has ended; false once no child is left.
bool reap(pid_t child, bool& child_reaped) {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) {
      if (pid == child) child_reaped = true;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid == 0;
  }
}

// Kills the child's group and then, round by round, every child of the keeper:
// a killed process's own children come to the keeper, and are killed the next
// round. Done when the keeper has no child left, or when a few rounds in a row
// find none it may kill (a program run set-user-ID, or no /proc): those are
// left behind rather than the owner's stop waiting for ever.
void end_tree(pid_t child, bool child_reaped, int signal_fd) {
  if (!child_reaped) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  const pid_t self = ::getpid();
  int idle_rounds = 0;
  for (;;) {
    const int killed = kill_children(self);
    if (!reap(child, child_reaped)) return;
    idle_rounds = killed > 0 ? 0 : idle_rounds + 1;
    if (killed < 0 || idle_rounds > 20) return;
    // Until one of them ends, or briefly: an orphan that has just come over
    // sends no signal.
    struct pollfd wait_for {signal_fd, POLLIN, 0};
    if (::poll(&wait_for, 1, 5) > 0) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) > 0) {
      }
    }
  }
}

struct KeeperArgs {
  char* const* argv;
  char* const* envp;
  const char* folder;
  int out_write;
  int err_write;
  int report_write;
  int control_read;
  ChildStep fail_at;
};

[[noreturn]] void run_child(const KeeperArgs& a, int null_fd, int exec_write, pid_t keeper) {
  auto fail = [&](ChildStep step, int error) {
    write_report(exec_write, {step, error, -1});
    ::_exit(127);
  };
  if (a.fail_at == ChildStep::process_group) fail(ChildStep::process_group, EPERM);
  if (::setpgid(0, 0) != 0) fail(ChildStep::process_group, errno);
  if (a.fail_at == ChildStep::death_signal) fail(ChildStep::death_signal, EPERM);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(ChildStep::death_signal, errno);
  // The keeper may have died before the death signal was armed.
  if (::getppid() != keeper) ::_exit(127);
  // The three are close-on-exec copies above 2; dup2 clears the flag on 0-2.
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(a.out_write, STDOUT_FILENO) < 0 ||
      ::dup2(a.err_write, STDERR_FILENO) < 0) {
    fail(ChildStep::start, errno);
  }
  if (::chdir(a.folder) != 0) fail(ChildStep::start, errno);
  if (a.fail_at == ChildStep::start) fail(ChildStep::start, EPERM);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a.argv[0], a.argv, a.envp);
  fail(ChildStep::start, errno);
  ::_exit(127);
}

[[noreturn]] void run_keeper(KeeperArgs a) {
  auto fail = [&](ChildStep step, int error) {
    write_report(a.report_write, {step, error, -1});
    ::_exit(127);
  };
  // Ended only by its owner's word or the owner's end; Ctrl+C at a terminal
  // reaches the owner's group, which the keeper stays in.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  if (a.fail_at == ChildStep::container) fail(ChildStep::container, EPERM);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(ChildStep::container, errno);

  // Keep only what the keeper and the child need. Another keeper's control
  // pipe held here would keep that keeper from seeing its owner end.
  // An owner without standard streams may have had a pipe land on 0-2.
  for (int* fd : {&a.out_write, &a.err_write, &a.report_write, &a.control_read}) {
    if (*fd <= STDERR_FILENO) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (*fd < 0) fail(ChildStep::start, errno);
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail(ChildStep::start, errno);
  // The owner's terminal or log is not held open either.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null_fd, fd);
  if (null_fd <= STDERR_FILENO) null_fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (null_fd < 0) fail(ChildStep::start, errno);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  const int signal_fd = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) fail(ChildStep::container, errno);
  int keep[] = {a.out_write, a.err_write, a.report_write, a.control_read, signal_fd, null_fd};
  close_all_but(keep, 6);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) fail(ChildStep::start, errno);
  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) fail(ChildStep::start, errno);
  if (child == 0) run_child(a, null_fd, exec_pipe[1], keeper);
  ::setpgid(child, child);  // also here, so that the group exists for a kill at once
  ::close(exec_pipe[1]);
  ::close(a.out_write);  // the owner's readers see the end when the child's tree closes them
  ::close(a.err_write);
  StartReport report;
  const bool child_failed = read_report(exec_pipe[0], report);
  ::close(exec_pipe[0]);
  if (child_failed) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(report.step, report.error);
  }
  write_report(a.report_write, {ChildStep::none, 0, child});
  ::close(a.report_write);

  bool child_reaped = false;
  for (;;) {
    struct pollfd watched[2] = {{a.control_read, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((watched[1].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) > 0) {
      }
      reap(child, child_reaped);
    }
    if (watched[0].revents != 0) break;  // a word from the owner, or its end
  }
  end_tree(child, child_reaped, signal_fd);
  ::_exit(0);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : keeper_(std::exchange(other.keeper_, -1)),
      pid_(std::exchange(other.pid_, -1)),
      control_(std::exchange(other.control_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    keeper_ = std::exchange(other.keeper_, -1);
    pid_ = std::exchange(other.pid_, -1);
    control_ = std::exchange(other.control_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

int ChildProcess::take_stdout() { return std::exchange(out_, -1); }
int ChildProcess::take_stderr() { return std::exchange(err_, -1); }

void ChildProcess::kill_and_wait() {
  // Closing the control pipe is the word to end the tree; the keeper exits
  // when the last process of it has been reaped.
  close_fd(control_);
  if (keeper_ > 0) {
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  keeper_ = -1;
  pid_ = -1;
  close_fd(out_);
  close_fd(err_);
}

std::expected<ChildProcess, ChildStartError> spawn_child(const ChildSpec& spec) {
  // Everything the keeper and the child need is prepared before the fork.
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

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1}, control[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {out, err, report, control}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return std::unexpected(ChildStartError{ChildStep::start, error});
  }
  if (::pipe2(control, O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return std::unexpected(ChildStartError{ChildStep::container, error});
  }
  const KeeperArgs args{argv.data(), envp.data(), folder.c_str(), out[1],        err[1],
                        report[1],   control[0],  spec.fail_at};
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    const int error = errno;
    close_all();
    return std::unexpected(ChildStartError{ChildStep::container, error});
  }
  if (keeper == 0) run_keeper(args);

  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  close_fd(control[0]);
  StartReport result;
  const bool reported = read_report(report[0], result);
  close_fd(report[0]);
  ChildProcess child(keeper, result.pid, control[1], out[0], err[0]);
  if (!reported) {
    child.kill_and_wait();
    return std::unexpected(ChildStartError{ChildStep::container, EIO});  // the keeper died
  }
  if (result.step != ChildStep::none) {
    child.kill_and_wait();
    return std::unexpected(ChildStartError{result.step, result.error != 0 ? result.error : ENOEXEC});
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
