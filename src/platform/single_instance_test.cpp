#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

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

// A program started by the caller that outlives the caller's claim: started
// once it has replaced itself (the pipe closes on exec).
pid_t start_long_program() {
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ::close(started[1]);
  char byte;
  [[maybe_unused]] auto ignored = ::read(started[0], &byte, 1);
  ::close(started[0]);
  return child;
}

void end_program(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Unique to this test run: other runs on this machine share the socket names.
std::string unique_name() { return "corvala-instance-test-" + std::to_string(::getpid()); }

TEST_F(SingleInstanceTest, OneHolderUntilItEndsAndNoChildKeepsIt) {
  std::optional<SingleInstance> first(SingleInstance::claim(dir, "instance"));
  EXPECT_EQ(first->outcome(), Outcome::Claimed);
  EXPECT_EQ(mode_of(dir / "instance"), 0600u);
  EXPECT_EQ(SingleInstance::claim(dir, "instance").outcome(), Outcome::AlreadyRunning);
  EXPECT_EQ(SingleInstance::claim(dir, "other").outcome(), Outcome::Claimed);

  // A program started by the holder outlives it without keeping the name.
  const pid_t child = start_long_program();
  ASSERT_GT(child, 0);
  first.reset();
  EXPECT_EQ(SingleInstance::claim(dir, "instance").outcome(), Outcome::Claimed) << "the child kept the lock";
  end_program(child);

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

// One place per user: the runtime folder when it is private and ours, else a
// folder of ours in the temporary root; what another user could leave at
// those names is not taken.
TEST_F(SingleInstanceTest, RuntimeFolderWhenPrivateElseOurOwnTemporaryFolder) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* what;
    std::function<void(const fs::path& run, const fs::path& temp)> setup;
    std::optional<const char*> expected;  // "run" or "temp"
  };
  auto folder = [](const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"private runtime folder", [&](auto& run, auto&) { folder(run / uid, 0700); }, "run"},
      {"no runtime folder", [](auto&, auto&) {}, "temp"},
      {"runtime folder open to others", [&](auto& run, auto&) { folder(run / uid, 0755); }, "temp"},
      {"runtime folder through a link",
       [&](auto& run, auto& temp) {
         folder(temp / "elsewhere", 0700);
         fs::create_directories(run);
         fs::create_directory_symlink(temp / "elsewhere", run / uid);
       },
       "temp"},
      {"our temporary folder left open", [&](auto&, auto& temp) { folder(temp / ("corvala-" + uid), 0777); },
       "temp"},
      {"a link at the temporary name",
       [&](auto&, auto& temp) {
         folder(temp / "elsewhere", 0700);
         fs::create_directory_symlink(temp / "elsewhere", temp / ("corvala-" + uid));
       },
       std::nullopt},
      {"a file at the temporary name",
       [&](auto&, auto& temp) {
         fs::create_directories(temp);
         std::ofstream(temp / ("corvala-" + uid)) << "";
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto root = dir / std::to_string(&c - cases);
    const auto run = root / "run", temp = root / "tmp";
    fs::create_directories(temp);
    c.setup(run, temp);
    const auto found = single_instance_folder(run, temp);
    if (!c.expected) {
      EXPECT_EQ(found, std::nullopt) << c.what;
      continue;
    }
    const fs::path expected = std::string_view(*c.expected) == "run" ? run / uid : temp / ("corvala-" + uid);
    EXPECT_EQ(found, expected) << c.what;
    EXPECT_EQ(mode_of(expected), 0700u) << c.what;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to set up";
  const auto theirs = dir / "theirs";
  fs::create_directories(theirs / ("corvala-" + uid));
  ::chmod((theirs / ("corvala-" + uid)).c_str(), 0700);
  ASSERT_EQ(::chown((theirs / ("corvala-" + uid)).c_str(), 65534, 65534), 0);
  EXPECT_EQ(single_instance_folder(dir / "no-run", theirs), std::nullopt);
}

// The runtime folder set, unset or elsewhere, another data folder: this
// user's starts find each other all the same.
TEST_F(SingleInstanceTest, OneUsersStartsFindEachOtherWhateverTheirFolder) {
  const auto name = unique_name();
  fs::create_directory(dir / "run");
  std::optional<SingleInstance> first(SingleInstance::claim_for_user(dir / "run", name));
  ASSERT_EQ(first->outcome(), Outcome::Claimed);
  fs::create_directory(dir / "data");
  EXPECT_EQ(SingleInstance::claim_for_user(dir / "data", name).outcome(), Outcome::AlreadyRunning);
  EXPECT_EQ(SingleInstance::claim_for_user(std::nullopt, name).outcome(), Outcome::AlreadyRunning);
  EXPECT_EQ(SingleInstance::claim_for_user(dir / "run", name).outcome(), Outcome::AlreadyRunning);

  const pid_t child = start_long_program();
  ASSERT_GT(child, 0);
  first.reset();
  EXPECT_EQ(SingleInstance::claim_for_user(dir / "data", name).outcome(), Outcome::Claimed)
      << "the child kept the name";
  end_program(child);
  // Without any folder the name alone still guards.
  std::optional<SingleInstance> without_folder(SingleInstance::claim_for_user(std::nullopt, name));
  EXPECT_EQ(without_folder->outcome(), Outcome::Claimed);
  EXPECT_EQ(SingleInstance::claim_for_user(dir / "data", name).outcome(), Outcome::AlreadyRunning);
}

// Anyone may bind any abstract socket name: another user who took this
// user's, listening or not, keeps nobody from starting, and the file still
// guards.
TEST_F(SingleInstanceTest, AnotherUserOnTheSocketNameBlocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to set up";
  const auto name = unique_name();
  const std::string abstract = std::string(1, '\0') + name + "." + std::to_string(::geteuid());
  for (const bool listening : {true, false}) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, abstract.data(), abstract.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())) != 0 ||
          (listening && ::listen(fd, 1) != 0)) {
        ::_exit(1);
      }
      [[maybe_unused]] auto written = ::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's socket was not set up";
    ::close(ready[0]);

    std::optional<SingleInstance> mine(SingleInstance::claim_for_user(dir, name));
    EXPECT_EQ(mine->outcome(), Outcome::Claimed) << "listening " << listening;
    EXPECT_EQ(SingleInstance::claim_for_user(dir, name).outcome(), Outcome::AlreadyRunning)
        << "listening " << listening;
    end_program(squatter);
  }
}

}  // namespace
}  // namespace corvala
