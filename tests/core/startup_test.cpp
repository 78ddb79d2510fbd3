#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace {

TEST(CreateFolder, CreatesTheFolderPartWithItsParents) {
  test_support::TempDir dir;
  namespace fs = std::filesystem;
  const std::string deep = (dir.path() / "a" / "b" / ".c").string();
  EXPECT_EQ(startup::create_folder_if_not_exist(deep + "/"), deep);
  EXPECT_TRUE(fs::is_directory(deep));
  // An existing folder is returned as it is.
  EXPECT_EQ(startup::create_folder_if_not_exist(deep + "/file.log"), deep);

  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(startup::create_folder_if_not_exist("~/.x/"), dir.path().string() + "/.x");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".x"));
  if (old_home) setenv("HOME", saved.c_str(), 1);

  // A plain file where a parent must be: the folder cannot be created.
  test_support::write_file(dir.path() / "plain", "x");
  EXPECT_THROW(startup::create_folder_if_not_exist((dir.path() / "plain" / "sub").string() + "/"), std::runtime_error);
}

}  // namespace
