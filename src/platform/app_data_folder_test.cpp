#include <map>

#include <gtest/gtest.h>

#include "platform/app_data_folder.h"

namespace corvala {
namespace {

TEST(AppDataFolder, XdgDataHomeThenHomeThenNone) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Corvala"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Corvala"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Corvala"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Corvala"},
      {{{"HOME", "relative"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto folder = app_data_folder([&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace corvala
