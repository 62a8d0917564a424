/*
 * Feeds good and faulty entries to the parser, first directly and then through a temporary file,
 * and checks both the decoded bytes and that error texts do not repeat a key.
 */
#include "hub/pkg/quarn/broker/harness/psk_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace hub::quarn::harness {
namespace {

TEST(PskTableTest, EntriesAndTheirFaults) {
  struct Case {
    const char* entry;
    bool ok;
  };
  // "dev2=" is good, as an empty key is allowed, while "=00" lacks an identity and "dev4=0" has
  // half a byte.
  const Case cases[] = {
      {"dev1=00ff10", true}, {"dev2=", true},    {"=00", false},     {"dev3", false},
      {"dev4=0", false},     {"dev5=zz", false}, {"dev6=0g", false},
  };
  for (const auto& c : cases) {
    PskTable table;
    auto result = AddPskEntry(table, c.entry);
    EXPECT_EQ(result.has_value(), c.ok) << c.entry;
    if (!result) {
      EXPECT_EQ(result.error().find("0g"), std::string::npos) << "never the key: " << result.error();
    }
  }
  PskTable table;
  ASSERT_TRUE(AddPskEntry(table, "dev1=00ff10"));
  EXPECT_EQ(table.at("dev1"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
}

TEST(PskTableTest, FileSkipsCommentsAndNamesTheBadLine) {
  // The process id keeps test runs at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("psk_table_test_" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, so the text is on disk before it is loaded.
    std::ofstream out(path);
    // Covers a comment, a blank line, a line ending in CR LF and an empty key; two entries remain.
    out << "# devices\n\ndev1=0a0b\r\ndev2=\n";
  }
  auto table = LoadPskFile(path);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("dev1"), (std::vector<std::uint8_t>{0x0A, 0x0B}));
  EXPECT_TRUE(table->at("dev2").empty());
  {
    std::ofstream out(path);
    out << "dev1=0a0b\ndev2=secretx\n";
  }
  auto bad = LoadPskFile(path);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().find("secretx"), std::string::npos) << bad.error();
  std::filesystem::remove(path);
  // With the file gone, opening it must fail.
  EXPECT_FALSE(LoadPskFile(path));
}

}  // namespace
}  // namespace hub::quarn::harness
