#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings_file.h"

namespace corvala {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-settings-XXXXXX";
    root = ::mkdtemp(pattern);
    location = settings_location([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_DATA_HOME") return root.string();
      return std::nullopt;
    });
    ASSERT_TRUE(location);
    ASSERT_EQ(location->file, root / "Corvala" / "settings.json");
  }
  void TearDown() override { fs::remove_all(root); }

  void write_file(const std::string& content) {
    fs::create_directories(location->file.parent_path());
    std::ofstream(location->file, std::ios::binary) << content;
  }
  std::string read_file() {
    std::ifstream in(location->file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // A file as the host writes it, with `password` remembered.
  nlohmann::json saved_with_password(std::string_view password) {
    EXPECT_TRUE(save_settings(location, {EncoderPreference::Intel, 30, true, password}));
    return nlohmann::json::parse(read_file());
  }

  fs::path root;
  std::optional<SettingsLocation> location;
};

TEST_F(SettingsFileTest, DefaultsAreWrittenInTheFileFormat) {
  ASSERT_TRUE(save_settings(location, {}));
  EXPECT_EQ(read_file(),
            "{\n  \"encoder\": \"auto\",\n  \"fps\": 10,\n  \"protectedPassword\": null,\n"
            "  \"rememberPassword\": false,\n  \"version\": 2\n}");
  EXPECT_FALSE(fs::exists(location->file.string() + ".tmp"));
}

TEST_F(SettingsFileTest, RoundTripWithAndWithoutRememberedPassword) {
  auto json = saved_with_password("密码-correct-horse");
  EXPECT_TRUE(json["protectedPassword"].is_string());
  EXPECT_EQ(json["protectedPassword"].get<std::string>().find("correct"), std::string::npos);
  auto loaded = load_settings(location);
  EXPECT_EQ(loaded.encoder, EncoderPreference::Intel);
  EXPECT_EQ(loaded.fps, 30u);
  EXPECT_TRUE(loaded.remember_password);
  EXPECT_EQ(loaded.password.view(), "密码-correct-horse");

  // Switching remembering off removes the password from the file.
  ASSERT_TRUE(save_settings(location, {EncoderPreference::Nvidia, 60, false, "ignored password"}));
  auto off = load_settings(location);
  EXPECT_EQ(off.encoder, EncoderPreference::Nvidia);
  EXPECT_EQ(off.fps, 60u);
  EXPECT_FALSE(off.remember_password);
  EXPECT_TRUE(off.password.empty());
  EXPECT_TRUE(nlohmann::json::parse(read_file())["protectedPassword"].is_null());
}

TEST_F(SettingsFileTest, MembersOfTheWrongTypeOrRangeGiveTheirDefaults) {
  struct Case {
    std::string content;
    EncoderPreference encoder;
    std::uint32_t fps;
    bool remember;
  };
  const Case cases[] = {
      {R"({"fps":30,"encoder":"nvidia"})", EncoderPreference::Nvidia, 30, false},
      {R"({"fps":30.0})", EncoderPreference::Auto, 10, false},
      {R"({"fps":3e1})", EncoderPreference::Auto, 10, false},
      {R"({"fps":-5})", EncoderPreference::Auto, 10, false},
      {R"({"fps":0})", EncoderPreference::Auto, 10, false},
      {R"({"fps":61})", EncoderPreference::Auto, 10, false},
      {R"({"fps":"30"})", EncoderPreference::Auto, 10, false},
      {R"({"fps":1,"encoder":"NVIDIA"})", EncoderPreference::Auto, 1, false},
      {R"({"encoder":7,"rememberPassword":1})", EncoderPreference::Auto, 10, false},
      {R"({"rememberPassword":"true"})", EncoderPreference::Auto, 10, false},
      {R"({"rememberPassword":true,"protectedPassword":null})", EncoderPreference::Auto, 10, true},
      {R"({"rememberPassword":true,"protectedPassword":"abc"})", EncoderPreference::Auto, 10, true},
      {R"({"rememberPassword":true,"protectedPassword":"zz00"})", EncoderPreference::Auto, 10, true},
      {R"([{"fps":30}])", EncoderPreference::Auto, 10, false},
      {"42", EncoderPreference::Auto, 10, false},
      {R"({"fps":30)", EncoderPreference::Auto, 10, false},
      {"\xEF\xBB\xBF{\"fps\":30}", EncoderPreference::Auto, 10, false},
      {R"({"fps":30,"extra":{"x":1},"version":99})", EncoderPreference::Auto, 30, false},
  };
  for (const auto& c : cases) {
    write_file(c.content);
    auto loaded = load_settings(location);
    EXPECT_EQ(loaded.encoder, c.encoder) << c.content;
    EXPECT_EQ(loaded.fps, c.fps) << c.content;
    EXPECT_EQ(loaded.remember_password, c.remember) << c.content;
    EXPECT_TRUE(loaded.password.empty()) << c.content;
  }
}

TEST_F(SettingsFileTest, FileOfExactlyTheLimitIsReadOneByteMoreIsNot) {
  std::string base = R"({"fps":30,"pad":""})";
  std::string content = base;
  content.insert(content.size() - 2, SETTINGS_FILE_LIMIT - base.size(), 'x');
  ASSERT_EQ(content.size(), SETTINGS_FILE_LIMIT);
  write_file(content);
  EXPECT_EQ(load_settings(location).fps, 30u);
  content.insert(content.size() - 2, "x");
  write_file(content);
  EXPECT_EQ(load_settings(location).fps, 10u);
}

TEST_F(SettingsFileTest, DamagedOrForeignPasswordIsDroppedWhileTheFlagStays) {
  auto json = saved_with_password("a remembered password");
  const std::string hex = json["protectedPassword"];
  auto flipped = hex;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == '0' ? '1' : '0';
  const std::string cases[] = {flipped, hex.substr(0, hex.size() - 2), hex + "0", std::string(32'770, 'a')};
  for (const auto& bad : cases) {
    json["protectedPassword"] = bad;
    write_file(json.dump());
    auto loaded = load_settings(location);
    EXPECT_TRUE(loaded.remember_password);
    EXPECT_TRUE(loaded.password.empty()) << bad.size();
  }
  // The same file under another user's key (here: a new key).
  json["protectedPassword"] = hex;
  write_file(json.dump());
  fs::remove(root / "Corvala" / "key" / "secret.key");
  ASSERT_TRUE(location->protector->protect("makes a new key"));
  EXPECT_TRUE(load_settings(location).password.empty());
}

TEST_F(SettingsFileTest, ProtectionFailureLeavesTheFileUntouched) {
  saved_with_password("a remembered password");
  const auto before = read_file();
  ::chmod((root / "Corvala" / "key").c_str(), 0755);  // open to others: refused
  auto result = save_settings(location, {EncoderPreference::Auto, 10, true, "new password here"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SECRET_PROTECTION_FAILED);
  EXPECT_EQ(read_file(), before);
}

TEST_F(SettingsFileTest, BlockedFolderAndUnwritableFileGiveTheirTexts) {
  { std::ofstream(root / "Corvala") << "a file where the folder goes"; }
  auto blocked = save_settings(location, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), SETTINGS_FOLDER_FAILED);
  fs::remove(root / "Corvala");

  // Only the folder under the missing ones is needed; a folder in the way of
  // the file itself makes the write fail.
  fs::create_directories(location->file);
  auto unwritable = save_settings(location, {});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), SETTINGS_WRITE_FAILED);
}

TEST_F(SettingsFileTest, CrashBeforeTheReplaceLeavesTheOldFileWhole) {
  saved_with_password("the old password");
  const auto before = read_file();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto crashing = *location;
    crashing.before_replace = [] { ::_exit(42); };
    (void)save_settings(crashing, {EncoderPreference::Nvidia, 5, true, "the new password"});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_file(), before);
  auto loaded = load_settings(location);
  EXPECT_EQ(loaded.password.view(), "the old password");
  EXPECT_EQ(loaded.fps, 30u);
  // The next save goes through over the leftover.
  ASSERT_TRUE(save_settings(location, {EncoderPreference::Nvidia, 5, false, ""}));
  EXPECT_EQ(load_settings(location).fps, 5u);
}

// A FIFO (or any file that is not regular) where the settings or the key
// belong is treated like a file that cannot be read, at once. Ctrl+C could not
// end a start-up that waits on one.
TEST_F(SettingsFileTest, FifoInPlaceOfAFileIsUnreadableAndNeverWaitedOn) {
  const auto saved = saved_with_password("a remembered password");
  const auto key = root / "Corvala" / "key" / "secret.key";
  const auto temporary = fs::path(location->file.string() + ".tmp");
  // Runs `work` on a thread; when it does not finish, opens the FIFO for
  // writing so that the stuck open and read end and the test can report it.
  auto finishes_promptly = [](const fs::path& fifo, auto work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (reader >= 0) ::close(reader);
    ADD_FAILURE() << "blocked on " << fifo;
    return done.get();
  };

  fs::remove(location->file);
  ASSERT_EQ(::mkfifo(location->file.c_str(), 0600), 0);
  const auto from_fifo = finishes_promptly(location->file, [&] { return load_settings(location); });
  EXPECT_EQ(from_fifo.fps, 10u);
  EXPECT_FALSE(from_fifo.remember_password);

  fs::remove(location->file);
  write_file(saved.dump());
  fs::remove(key);
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  const auto without_key = finishes_promptly(key, [&] { return load_settings(location); });
  EXPECT_EQ(without_key.fps, 30u);
  EXPECT_TRUE(without_key.remember_password);
  EXPECT_TRUE(without_key.password.empty());
  // Saving refuses the key as it refuses any other that is not ours.
  const auto protect = finishes_promptly(
      key, [&] { return save_settings(location, {EncoderPreference::Auto, 10, true, "another password"}); });
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error(), SECRET_PROTECTION_FAILED);

  // A FIFO at the name the new content is first written under.
  ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
  const auto write = finishes_promptly(temporary, [&] { return save_settings(location, {}); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), SETTINGS_WRITE_FAILED);
}

TEST_F(SettingsFileTest, NoLocationReadsAndWritesNothing) {
  EXPECT_FALSE(settings_location([](const char*) { return std::optional<std::string>(); }));
  EXPECT_TRUE(save_settings(std::nullopt, {EncoderPreference::Auto, 10, false, "x"}));
  // A password asked to be remembered is not: that is no success.
  const auto remembered = save_settings(std::nullopt, {EncoderPreference::Auto, 10, true, "x"});
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error(), SETTINGS_FOLDER_FAILED);
  EXPECT_EQ(load_settings(std::nullopt).fps, 10u);
}

TEST(HexDecode, PairsUnderTheNumberRule) {
  EXPECT_EQ(hex_decode("00ff7A"), (std::vector<std::uint8_t>{0, 255, 0x7a}));
  EXPECT_EQ(hex_decode("+a"), (std::vector<std::uint8_t>{10}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("-1"));
  EXPECT_FALSE(hex_decode("a "));
}

}  // namespace
}  // namespace corvala
