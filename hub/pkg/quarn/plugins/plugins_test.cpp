/*
 * Runs the plug-in selection from JSON text to concrete object, using a temporary working
 * directory that holds a small ACL file, and then repeats one selection with that file removed.
 */
#include "hub/pkg/quarn/plugins/plugins.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/plugins/auth/auth.hpp"
#include "hub/pkg/quarn/plugins/auth/authfile/acl.hpp"
#include "hub/pkg/quarn/plugins/bridge/bridge.hpp"

namespace hub::quarn::plugins {
namespace {

TEST(PluginsJsonTest, SelectionTable) {
  common::testing::TempDir dir;
  std::filesystem::create_directories(dir / "plugins/auth/authfile");
  common::testing::WriteFile(dir / "plugins/auth/authfile/acl.conf", "allow ip * 3 a\n");
  auto previous = std::filesystem::current_path();
  // The ACL file is opened by a path relative to the working directory, as the error text expected
  // at the end shows, so the test must move into the directory where it wrote the file.
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string_view json;
    bool aclFile;  // else allow-all
    const char* error;
  };
  const Case cases[] = {
      {R"({"AUTH":"authfile"})", true, nullptr},
      {R"({"auth":"authfile","bridge":"none","other":1})", true, nullptr},
      {R"({})", false, nullptr},
      {R"({"Auth":"AuthFile"})", false, nullptr},  // plug-in names match exactly
      {R"({"Auth":""})", false, nullptr},
      {R"({"Auth":1})", false, "plugins: Auth is not a text"},
      {R"(["authfile"])", false, "plugins: not a JSON object"},
      {R"({"Auth":)", false, "plugins: not a JSON text"},
      // The text ends at its end, not at a NUL byte.
      {std::string_view("{\"auth\":\"none\"}\0{", 17), false, "plugins: not a JSON text"},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, so that the "nothing set" checks cannot see plug-ins left by an
    // earlier one.
    broker::Plugins p;
    auto ok = UnmarshalJSON(c.json, p);
    if (c.error != nullptr) {
      ASSERT_FALSE(ok) << c.json;
      EXPECT_EQ(ok.error(), c.error);
      EXPECT_FALSE(p.Auth) << "nothing set";
      EXPECT_FALSE(p.Bridge) << "nothing set";
      continue;
    }
    ASSERT_TRUE(ok) << c.json << ": " << ok.error();
    // The cast yields null for any other type, so this pair of checks demands exactly one of the
    // two auth classes.
    EXPECT_EQ(dynamic_cast<authfile::aclAuth*>(p.Auth.get()) != nullptr, c.aclFile) << c.json;
    EXPECT_EQ(dynamic_cast<auth::mockAuth*>(p.Auth.get()) != nullptr, !c.aclFile) << c.json;
    EXPECT_NE(dynamic_cast<bridge::mockMQ*>(p.Bridge.get()), nullptr) << c.json;
  }
  // With the file gone, the selection that succeeded above must now fail and pass on the loader's
  // own error text.
  std::filesystem::remove(dir / "plugins/auth/authfile/acl.conf");
  broker::Plugins p;
  auto missing = UnmarshalJSON(R"({"auth":"authfile"})", p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open ./plugins/auth/authfile/acl.conf: No such file or directory");
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace hub::quarn::plugins
