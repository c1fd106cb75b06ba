#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "tests/support/eventually.h"

namespace corvala {
namespace {

std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

ChildSpec shell(std::string script) {
  return ChildSpec{"/bin/sh", {"-c", std::move(script)}, "/tmp", {"ONLY=this", "PATH=/usr/bin:/bin"}};
}

TEST(ChildProcess, RunsWithExactlyTheGivenEnvironmentFolderAndDescriptors) {
  // Descriptors of ours must not reach the child, close-on-exec or not (a
  // library may leave one without the flag).
  const int ours = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int loose = ::open("/dev/null", O_RDONLY);
  auto child = spawn_child(shell("env; pwd; read line; echo \"stdin:$? $line\"; echo err >&2; "
                                 "echo descriptors; ls /proc/$$/fd"));
  ASSERT_TRUE(child) << child.error().error;
  const std::string out = read_to_end(child->take_stdout());
  EXPECT_EQ(read_to_end(child->take_stderr()), "err\n");
  EXPECT_NE(out.find("ONLY=this\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  EXPECT_NE(out.find("/tmp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin:1 \n"), std::string::npos) << out;  // /dev/null: read ends at once
  EXPECT_TRUE(out.ends_with("descriptors\n0\n1\n2\n")) << out << " (ours: " << ours << ", " << loose << ")";
  ::close(ours);
  ::close(loose);
}

TEST(ChildProcess, EachFailingStepIsNamed) {
  struct Case {
    ChildSpec spec;
    ChildStep step;
    int error;
  };
  auto injected = [](ChildStep step) {
    ChildSpec spec{"/bin/sh", {"-c", "sleep 30"}, "/tmp", {}};
    spec.fail_at = step;
    return spec;
  };
  const Case cases[] = {
      {{"/nonexistent/node", {}, "/tmp", {}}, ChildStep::start, ENOENT},
      {{"/tmp", {}, "/tmp", {}}, ChildStep::start, EACCES},
      {{"/bin/sh", {}, "/nonexistent-folder", {}}, ChildStep::start, ENOENT},
      {injected(ChildStep::container), ChildStep::container, EPERM},
      {injected(ChildStep::process_group), ChildStep::process_group, EPERM},
      {injected(ChildStep::death_signal), ChildStep::death_signal, EPERM},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.spec);
    ASSERT_FALSE(child) << c.spec.program;
    EXPECT_EQ(child.error().step, c.step) << c.spec.program;
    EXPECT_EQ(child.error().error, c.error) << c.spec.program;
  }
}

// Reads one line of pids from the child.
std::vector<pid_t> read_pids(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  std::vector<pid_t> pids;
  std::size_t used = 0;
  while (used < line.size()) {
    std::size_t length = 0;
    pids.push_back(std::stoi(line.substr(used), &length));
    used += length;
  }
  return pids;
}

// Every process the child started is gone once kill_and_wait returns, also
// those that left its process group and session, whether their parent still
// runs or ended long ago: none is left even as a zombie.
TEST(ChildProcess, KillEndsEveryDescendantDetachedOnesToo) {
  auto child = spawn_child(shell(
      "sleep 30 & a=$!\n"
      "setsid sleep 30 & b=$!\n"
      "f=orphan.$$.pid; setsid sh -c \"sleep 30 & echo \\$! > $f\"\n"
      "echo $a $b $(cat $f); rm -f $f; sleep 30"));
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  const auto pids = read_pids(out);
  ::close(out);
  ASSERT_EQ(pids.size(), 3u);
  const pid_t pid = child->pid();
  EXPECT_EQ(::getpgid(pids[0]), pid);
  // `setsid` leaves the group only once it runs, which can be after the
  // shell has printed its pid.
  const auto left_group = [&](pid_t helper) {
    return testing::eventually([&] { return ::getpgid(helper) != pid; }, std::chrono::seconds(10));
  };
  EXPECT_TRUE(left_group(pids[1]));
  EXPECT_TRUE(left_group(pids[2]));
  child->kill_and_wait();
  for (const pid_t gone : {pid, pids[0], pids[1], pids[2]}) EXPECT_FALSE(alive(gone)) << gone;
}

}  // namespace
}  // namespace corvala
