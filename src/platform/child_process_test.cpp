#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"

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
  // An inheritable-looking descriptor of ours must not reach the child.
  const int ours = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto child = spawn_child(shell("env; pwd; read line; echo \"stdin:$? $line\"; [ -e /proc/$$/fd/" +
                                 std::to_string(ours) + " ] && echo leaked; echo err >&2"));
  ASSERT_TRUE(child) << child.error();
  const std::string out = read_to_end(child->take_stdout());
  EXPECT_EQ(read_to_end(child->take_stderr()), "err\n");
  EXPECT_NE(out.find("ONLY=this\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  EXPECT_NE(out.find("/tmp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin:1 \n"), std::string::npos) << out;  // /dev/null: read ends at once
  EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
  ::close(ours);
}

TEST(ChildProcess, ProgramThatCannotRunFailsAtTheStart) {
  auto missing = spawn_child(ChildSpec{"/nonexistent/node", {}, "/tmp", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto folder_as_program = spawn_child(ChildSpec{"/tmp", {}, "/tmp", {}});
  ASSERT_FALSE(folder_as_program);
  EXPECT_EQ(folder_as_program.error(), EACCES);
  auto bad_folder = spawn_child(ChildSpec{"/bin/sh", {}, "/nonexistent-folder", {}});
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error(), ENOENT);
}

TEST(ChildProcess, KillReachesTheWholeGroup) {
  auto child = spawn_child(shell("sleep 30 & echo $!; sleep 30"));
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  const pid_t grandchild = std::stoi(line);
  const pid_t pid = child->pid();
  EXPECT_EQ(::getpgid(grandchild), pid);
  child->kill_and_wait();
  EXPECT_FALSE(alive(pid));
  // The grandchild is killed too; its new parent reaps it a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::string state;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r")) {
      char buffer[256] = {};
      std::fgets(buffer, sizeof buffer, f);
      std::fclose(f);
      state = buffer;
    }
    if (state.find(") Z") != std::string::npos) break;  // dead, waiting to be reaped
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string state;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r")) {
    char buffer[256] = {};
    std::fgets(buffer, sizeof buffer, f);
    std::fclose(f);
    state = buffer;
  }
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

}  // namespace
}  // namespace corvala
