/*
 * Checks template lookup from text handling up to the process-wide collection, along with YAML
 * conversion and the embedded pictures. Most lookup tests build a collection over the embedded
 * files through Shipped, so their expected descriptions, errors and JSON depend on that data and
 * must change with it. The undefined anchor test supplies its own small file map instead, which
 * allows broken content.
 */
#include "hub/zorv/device/collection/collection.hpp"

#include <gtest/gtest.h>

#include <map>

#include "hub/zorv/device/collection/embedded.hpp"
#include "hub/zorv/device/collection/service.hpp"
#include "hub/zorv/device/collection/yaml_json.hpp"

namespace hub::device::collection {
namespace {

// Copies the embedded view into a string, since a FileReader hands back an owned text.
std::optional<std::string> Embedded(std::string_view path) {
  auto data = ReadEmbedded(path);
  if (!data) return std::nullopt;
  return std::string(*data);
}

Collection Shipped(bool develop) {
  auto c = Collection::Build(Embedded, develop);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The space, tab and space before "x" count as one run and give a single "-".
TEST(NormaliseModelName, TrimsUpperCasesAndJoinsRunsOfWhiteSpace) {
  EXPECT_EQ(NormaliseModelName("  tsw 2008 \t x  "), "TSW-2008-X");
  EXPECT_EQ(NormaliseModelName("tgw-3100"), "TGW-3100");
  EXPECT_EQ(NormaliseModelName(""), "");
}

TEST(VersionOf, FirstNumericPart) {
  struct Case {
    std::string text, version;
  };
  for (const auto& c : std::vector<Case>{{"", "0.0.0"},
                                         {"V1.2 build 19", "1.2.0"},
                                         {"v5.3.1", "5.3.1"},
                                         {"fw 10.20.30.40", "10.20.30"},
                                         {"b7.8x", "7.8.0"}}) {
    EXPECT_EQ(VersionOf(c.text).value(), c.version) << c.text;
  }
  EXPECT_EQ(VersionOf("v5").error(), "invalid version string:v5");
}

// The oddly spaced name must find the same template as "TSW-2008", yet come back unchanged in
// info.modelName. "TSW" alone must match no key.
TEST(Lookup, ExactKeyBeforeTheLongestWildcard) {
  auto c = Shipped(false);
  struct Case {
    std::string model;
    std::string description;
  };
  for (const auto& k : std::vector<Case>{{"TSW-2008", "Managed Ethernet switch"},
                                         {"  tsw   2008 ", "Managed Ethernet switch"},
                                         {"TSW-2100", "Managed Ethernet switch"},
                                         {"TSW-9", "Managed Ethernet switch"},
                                         {"TIPC-1", "Industrial computer"}}) {
    auto t = c.Lookup(k.model, "1.0");
    ASSERT_TRUE(t) << k.model << ": " << t.error();
    EXPECT_EQ(t->info.description, k.description) << k.model;
    EXPECT_EQ(t->info.modelName, k.model);
  }
  EXPECT_EQ(c.Lookup("TX-1", "1.0").error(), "model not found");
  EXPECT_EQ(c.Lookup("TSW", "1.0").error(), "model not found");
}

// "4.9" is compared as 4.9.0 and "V5.0 build 2" as 5.0.0, which puts them on different entries of
// the same key.
TEST(Lookup, FirstSatisfiedConstraintAndUnparsableOnesPassedOver) {
  auto c = Shipped(false);
  EXPECT_EQ(c.Lookup("TGW-3100", "4.9").value().info.description, "Protocol gateway, firmware before 5");
  auto v5 = c.Lookup("TGW-3100", "V5.0 build 2");
  ASSERT_TRUE(v5);
  EXPECT_EQ(v5->info.description, "Protocol gateway");
  EXPECT_EQ(v5->info.firmwareVersion, "5.0.0");
  // The first entry's constraint does not parse; the second has none.
  EXPECT_EQ(c.Lookup("TSRV-1", "").value().info.description, "Serial device server");
  // The version text is refused although this model has an entry without a constraint, because it
  // is parsed before the entries are tried.
  EXPECT_EQ(c.Lookup("TSRV-1", "five").error(), "invalid version string:five");
}

// Comparing the dumped text checks value types as well as merged content: the port must be the
// number 4000, not a string.
TEST(Lookup, AnchorsOfReferredDocumentsAndMergeKeys) {
  auto c = Shipped(false);
  auto t = c.Lookup("TSW-2008", "2.1.0");
  ASSERT_TRUE(t) << t.error();
  auto reboot = t->GetFeatureLibs("reboot");
  ASSERT_TRUE(reboot);
  EXPECT_EQ(reboot->at("local").dump(),
            R"({"libArg":[{"zorvCmd":{"port":4000}},{"cli":{"agentType":1}}],"plugin":"switch"})");
  EXPECT_EQ(reboot->at("prax").dump(), R"({"plugin":"default"})");
  EXPECT_EQ(
      t->info.peripherals.dump(),
      R"([{"cableTypes":["copper"],"displayName":"Port 1","id":"1","interfaceName":1,"supportSpeeds":[10,100,1000],"type":"ethernet"}])");
  // Disabled by its tags; kept when disable is false.
  EXPECT_EQ(t->GetFeatureLibs("startLocator").error(), "no library available for this feature");
  EXPECT_TRUE(t->GetFeatureLibs("fetchDeviceInfo"));
  EXPECT_EQ(t->GetFeatureLibs("noSuchFeature").error(), "function name not found in struct");
  // A backslash in a referred path is a slash.
  EXPECT_TRUE(c.Lookup("TSW-2100", "1.0"));
}

TEST(Lookup, DevelopmentIndexOnlyWithTheMarker) {
  // Here the main index does match TDEV-10, but the file its entry names cannot be read. The error
  // therefore comes from opening the template and not from the model search.
  auto plain = Shipped(false);
  EXPECT_EQ(
      plain.Lookup("TDEV-10", "1.0").error(),
      "failed to open device template file: open data/device-templates/dev-switch.yaml: file does not exist");
  auto develop = Shipped(true);
  EXPECT_EQ(develop.Lookup("TDEV-10", "1.0").value().info.description, "Development switch");
  EXPECT_EQ(develop.Lookup("TDEV-77", "1.0").value().info.description, "Development switch");
}

TEST(Lookup, UndefinedAnchorFailsToDecode) {
  std::map<std::string, std::string> files = {
      {"data/device-templates/index.yaml", "A-1:\n  - profile: a.yaml\n"},
      {"data/device-templates/a.yaml", "features:\n  reboot: *missing\n"},
  };
  // The reader captures the map by reference, so the change to the index further down is what the
  // second Build reads. This first collection has already parsed its own index.
  auto c = Collection::Build(
      [&](std::string_view path) -> std::optional<std::string> {
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
      },
      false);
  // Build reads only the index, so the broken template goes unnoticed until Lookup opens it.
  ASSERT_TRUE(c);
  auto t = c->Lookup("a-1", "");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("failed to decode device template: ")) << t.error();
  // Index keys with lower-case letters can never match.
  files["data/device-templates/index.yaml"] = "a-1:\n  - profile: a.yaml\n";
  auto lower = Collection::Build(
      [&](std::string_view path) -> std::optional<std::string> {
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
      },
      false);
  ASSERT_TRUE(lower);
  // Lookup turns the name into "A-1", which differs from the stored key "a-1".
  EXPECT_EQ(lower->Lookup("a-1", "").error(), "model not found");
}

// Both calls use the same static collection, so a model that is not found must not spoil later
// lookups.
TEST(GetDeviceTemplate, WrapsLookupErrors) {
  EXPECT_EQ(GetDeviceTemplate("NOPE", "1.0").error(), "failed to get device template path: model not found");
  EXPECT_TRUE(GetDeviceTemplate("TSW-2008", "1.0"));
}

// Quotes decide the type: '1' stays a string while a bare 1 is a number, and "" is an empty string
// where ~ is null. The unclosed list and the alias inside its own anchor must both fail.
TEST(YamlToJSON, ScalarsOfTheCoreSchema) {
  auto j = YamlToJSON("a: 1\nb: '1'\nc: true\nd: ~\ne: 1.5\nf: text\ng: \"\"\n");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"a":1,"b":"1","c":true,"d":null,"e":1.5,"f":"text","g":""})");
  EXPECT_FALSE(YamlToJSON("a: [1, 2"));
  EXPECT_FALSE(YamlToJSON("a: &x [*x]"));
}

TEST(ImagesFS, OpensEmbeddedPicturesOnly) {
  ImagesFS fs;
  auto png = fs.Open("/switch.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->contentType, "image/png");
  // Skips the first byte of the PNG signature, which is not a letter, and compares the three that
  // follow.
  EXPECT_EQ(png->content.substr(1, 3), "PNG");
  EXPECT_FALSE(fs.Open("/none.png"));
  // The parent step is not followed to the template index in the neighbouring folder.
  EXPECT_FALSE(fs.Open("/../device-templates/index.yaml"));
}

}  // namespace
}  // namespace hub::device::collection
