#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/protected_secret.h"

namespace corvala {
namespace {

namespace fs = std::filesystem;

class ProtectedSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-secret-XXXXXX";
    root = ::mkdtemp(pattern);
    folder = root / "key";
  }
  void TearDown() override { fs::remove_all(root); }

  std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

  fs::path root;
  fs::path folder;
};

TEST_F(ProtectedSecretTest, RoundTripCreatesPrivateKeyAndSealsWithFreshNonces) {
  auto protector = new_key_file_protector(folder);
  auto first = protector->protect("correct horse battery");
  auto second = protector->protect("correct horse battery");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a new nonce every time
  EXPECT_EQ(text(*new_key_file_protector(folder)->unprotect(*first)), "correct horse battery");
  auto empty = protector->protect("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(text(*protector->unprotect(*empty)), "");

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "secret.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
}

TEST_F(ProtectedSecretTest, TamperedTruncatedOrForeignBlobsAreRefused) {
  auto protector = new_key_file_protector(folder);
  auto sealed = *protector->protect("a password of mine");
  auto flipped = sealed;
  flipped[flipped.size() / 2] ^= 1;
  auto cut = sealed;
  cut.resize(cut.size() - 1);
  // Another user's (or machine's) key: same blob, different key file.
  auto other = new_key_file_protector(root / "other-key");
  ASSERT_TRUE(other->protect("x"));
  for (const auto& [protector_under_test, blob] :
       std::vector<std::pair<std::shared_ptr<SecretProtector>, std::vector<std::uint8_t>>>{
           {protector, flipped}, {protector, cut}, {protector, {}}, {other, sealed}}) {
    auto result = protector_under_test->unprotect(blob);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SECRET_PROTECTION_FAILED);
  }
}

TEST_F(ProtectedSecretTest, KeyOpenToOthersOrNotTheUsersIsRefusedAndNeverReplaced) {
  auto protector = new_key_file_protector(folder);
  auto sealed = *protector->protect("a password of mine");
  const auto key = folder / "secret.key";

  ::chmod(key.c_str(), 0640);
  EXPECT_FALSE(protector->unprotect(sealed));
  EXPECT_FALSE(protector->protect("another"));
  ::chmod(key.c_str(), 0600);
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(protector->unprotect(sealed));
  EXPECT_FALSE(protector->protect("another"));
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(protector->unprotect(sealed));

  // A key of the wrong length is not ours either, and stays as it is.
  { std::ofstream(key, std::ios::app) << "x"; }
  EXPECT_FALSE(protector->unprotect(sealed));
  EXPECT_FALSE(protector->protect("another"));
  EXPECT_EQ(fs::file_size(key), 33u);
  fs::resize_file(key, 32);
  ASSERT_TRUE(protector->unprotect(sealed));

  // A symbolic link in place of the key is refused.
  fs::rename(key, root / "moved.key");
  fs::create_symlink(root / "moved.key", key);
  EXPECT_FALSE(protector->unprotect(sealed));
  fs::remove(key);
  fs::rename(root / "moved.key", key);

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(protector->unprotect(sealed));
  EXPECT_FALSE(protector->protect("another"));
}

TEST_F(ProtectedSecretTest, UnprotectWithoutAKeyFailsAndCreatesNothing) {
  auto protector = new_key_file_protector(folder);
  std::vector<std::uint8_t> blob(40, 7);
  EXPECT_FALSE(protector->unprotect(blob));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ProtectedSecretTest, FolderThatCannotBeMadeFails) {
  { std::ofstream(root / "blocker") << "file"; }
  auto protector = new_key_file_protector(root / "blocker" / "key");
  auto result = protector->protect("anything");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SECRET_PROTECTION_FAILED);
}

}  // namespace
}  // namespace corvala
