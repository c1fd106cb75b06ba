#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

namespace corvala {
namespace {

namespace fs = std::filesystem;
using Outcome = SingleInstance::Outcome;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-instance-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }
  mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  fs::path dir;
};

TEST_F(SingleInstanceTest, OneHolderUntilItEndsAndNoChildKeepsIt) {
  std::optional<SingleInstance> first(SingleInstance::claim(dir, "instance"));
  EXPECT_EQ(first->outcome(), Outcome::Claimed);
  EXPECT_EQ(mode_of(dir / "instance"), 0600u);
  EXPECT_EQ(SingleInstance::claim(dir, "instance").outcome(), Outcome::AlreadyRunning);
  EXPECT_EQ(SingleInstance::claim(dir, "other").outcome(), Outcome::Claimed);

  // A program started by the holder outlives it without keeping the name.
  // The pipe closes when the child has replaced itself by that program.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(started[1]);
  char byte;
  EXPECT_EQ(::read(started[0], &byte, 1), 0);
  ::close(started[0]);
  first.reset();
  EXPECT_EQ(SingleInstance::claim(dir, "instance").outcome(), Outcome::Claimed) << "the child kept the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(SingleInstance::claim(std::nullopt, "instance").outcome(), Outcome::Unavailable);
}

// What another local user could leave at the name never blocks this user.
TEST_F(SingleInstanceTest, AFileThatIsNotOursIsNotTaken) {
  { std::ofstream(dir / "readable") << ""; }
  ::chmod((dir / "readable").c_str(), 0644);
  EXPECT_EQ(SingleInstance::claim(dir, "readable").outcome(), Outcome::Claimed);
  EXPECT_EQ(mode_of(dir / "readable"), 0600u) << "others could open it and hold the lock";

  fs::create_symlink(dir / "readable", dir / "link");
  EXPECT_EQ(SingleInstance::claim(dir, "link").outcome(), Outcome::Unavailable);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to set up";
  { std::ofstream(dir / "theirs") << ""; }
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(SingleInstance::claim(dir, "theirs").outcome(), Outcome::Unavailable);
}

TEST_F(SingleInstanceTest, RuntimeFolderWhenPrivateElseTheDataFolder) {
  fs::create_directory(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  const auto data = dir / "data";
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {{{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"XDG_DATA_HOME", data.string()}}, dir / "run"},
      {{{"XDG_RUNTIME_DIR", (dir / "open").string()}, {"XDG_DATA_HOME", data.string()}}, data / "Corvala"},
      {{{"XDG_RUNTIME_DIR", "run"}, {"XDG_DATA_HOME", data.string()}}, data / "Corvala"},
      {{{"XDG_RUNTIME_DIR", (dir / "missing").string()}, {"XDG_DATA_HOME", data.string()}}, data / "Corvala"},
      {{{"XDG_DATA_HOME", data.string()}}, data / "Corvala"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto folder = single_instance_folder([&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(folder, c.expected);
  }
  EXPECT_EQ(mode_of(data / "Corvala"), 0700u);
}

}  // namespace
}  // namespace corvala
