/*
 * Checks the ACL rules from the bottom up: splitting topics into levels, matching rule topics,
 * parsing rule text, loading a file and finally whole decisions through aclAuth. A table test runs
 * one loop over its rows, so a new case is one more row. Only the load test touches the disk, in a
 * temporary directory.
 */
#include "hub/pkg/quarn/plugins/auth/authfile/acl.hpp"

#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"

namespace hub::quarn::authfile {
namespace {

// The brackets show where levels begin and end, so one level "a/b" cannot pass for the two levels
// "a" and "b".
std::string Join(const std::vector<std::string_view>& levels) {
  std::string out;
  for (const auto& l : levels) out += "[" + std::string(l) + "]";
  return out;
}

TEST(TopicSplitTest, SubscribeAndPublishTable) {
  struct Case {
    const char* topic;
    const char* sub;  // levels, or the error text
    const char* pub;
  };
  // "/" splits into two empty levels, first and last, and each becomes the root; the empty topic
  // has just one. In "//" a third lies between them and is an error.
  const Case cases[] = {
      {"a/b", "[a][b]", "[a][b]"},
      {"/a/", "[/][a][/]", "[/][a][/]"},
      {"", "[/]", "[/]"},
      {"a//b", "Topic format error with index of //", "Topic format error with index of //"},
      {"a/#", "[a][#]", "Publish Topic format error with + and #"},
      {"a/#/b", "Topic format error with index of #", "Publish Topic format error with + and #"},
      {"#", "[#]", "Publish Topic format error with + and #"},
      {"a/b#", "[a][b#]", "Publish Topic format error with + and #"},
      {"a/+/c", "[a][+][c]", "Publish Topic format error with + and #"},
      {"a/b+/c", "Topic format error with index of +", "Publish Topic format error with + and #"},
      {"//", "Topic format error with index of //", "Topic format error with index of //"},
      {"/", "[/][/]", "[/][/]"},
  };
  for (const auto& c : cases) {
    // A failed split is compared by its error text, so one column serves both outcomes.
    auto sub = SubscribeTopicSpilt(c.topic);
    EXPECT_EQ(sub ? Join(*sub) : sub.error(), c.sub) << c.topic;
    auto pub = PublishTopicSpilt(c.topic);
    EXPECT_EQ(pub ? Join(*pub) : pub.error(), c.pub) << c.topic;
  }
}

TEST(TopicMatchTest, RuleTopicsAsPrefixes) {
  struct Case {
    const char* asked;
    const char* rule;
    bool pub;
    bool sub;
  };
  // Every pair is tried as a publish and as a subscribe. "a/+" is no valid publish topic, while as
  // a filter its "+" passes level "b". "a" fails against "a/#" because the rule has two levels and
  // the topic one.
  const Case cases[] = {
      {"a/b", "a/b", true, true},    {"a/b/c", "a/b", true, true},  // the rule acts as a prefix
      {"a", "a/b", false, false},    {"a", "a/#", false, false},   {"a/x", "a/#", true, true},
      {"a/x/y", "a/+", true, true},  {"a/+", "a/b", false, true},  // a "+" of the filter passes any rule
                                                                   // level
      {"a/#", "a/b", false, false},  {"#", "a", false, false},     {"b/c", "a/b", false, false},
      {"a/b", "a//b", false, false},  // a rule topic the splitter rejects matches nothing
      {"a//b", "a/+", false, false}, {"/a", "/a", true, true},     {"a", "/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pubTopicMatch(c.asked, c.rule), c.pub) << c.asked << " vs " << c.rule;
    EXPECT_EQ(subTopicMatch(c.asked, c.rule), c.sub) << c.asked << " vs " << c.rule;
  }
}

TEST(AclParseTest, RulesCommentsAndTheFirstEmptyLine) {
  ACLConfig config;
  // The first rule mixes a tab, runs of spaces and a CR to show that they only separate or end
  // fields. The last line has no valid form, so success proves that reading stopped at the empty
  // line.
  auto ok = config.ParseText(
      "# comment\n"
      "; comment\n"
      "// comment\n"
      "* comment\n"
      "  allow \t clientid  *   2  devices/%c/#,public/x  \r\n"
      "deny username u1 1 a/b\n"
      "\n"
      "allow ip * 3 #\n"
      "not a rule at all\n");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(config.Info.size(), 2u);
  EXPECT_EQ(config.Info[0].Auth, "allow");
  EXPECT_EQ(config.Info[0].Typ, "clientid");
  EXPECT_EQ(config.Info[0].Val, "*");
  EXPECT_EQ(config.Info[0].PubSub, "2");
  EXPECT_EQ(config.Info[0].Topics, (std::vector<std::string>{"devices/%c/#", "public/x"}));
  EXPECT_EQ(config.Info[1].Topics, (std::vector<std::string>{"a/b"}));
}

TEST(AclParseTest, MalformedLinesFailWithTheLineQuoted) {
  // Each text breaks one condition of ParseText: four fields, six fields, the first word, the
  // kind, the action number. The last has a good rule before the bad line and shows that the
  // quoted line loses its outer spaces but keeps the inner ones.
  const char* cases[][2] = {
      {"allow clientid * 2\n", "\"allow clientid * 2\" format is error"},
      {"allow clientid * 2 a b\n", "\"allow clientid * 2 a b\" format is error"},
      {"permit clientid * 2 a\n", "\"permit clientid * 2 a\" format is error"},
      {"allow host * 2 a\n", "\"allow host * 2 a\" format is error"},
      {"allow ip * 4 a\n", "\"allow ip * 4 a\" format is error"},
      {"allow ip * 1 a\n  deny ip  *  9 b  ", "\"deny ip  *  9 b\" format is error"},
  };
  for (const auto& c : cases) {
    ACLConfig config;
    auto ok = config.ParseText(c[0]);
    ASSERT_FALSE(ok) << c[0];
    EXPECT_EQ(ok.error(), c[1]);
  }
}

TEST(AclLoadTest, FileAndMissingFile) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / "acl.conf", "allow ip 10.0.0.1 3 a\nallow clientid c1 2 b");
  auto loaded = AclConfigLoad((dir / "acl.conf").string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->File, (dir / "acl.conf").string());
  ASSERT_EQ(loaded->Info.size(), 2u) << "the last line may lack its LF";
  EXPECT_EQ(loaded->Info[1].Topics.front(), "b");

  auto missing = AclConfigLoad((dir / "none.conf").string());
  ASSERT_FALSE(missing);
  // The tail is the system's text for the failed open, in its Linux wording.
  EXPECT_EQ(missing.error(), "open " + (dir / "none.conf").string() + ": No such file or directory");
}

TEST(AclCheckTest, DecisionTable) {
  ACLConfig config;
  // The order matters: "closed" comes before "closed/open" and, as a prefix, covers it, so the
  // later allow is never reached for that topic.
  ASSERT_TRUE(
      config.ParseText("allow clientid * 2 devices/%c/#\n"
                       "deny username u1 1 a/b\n"
                       "allow username * 3 users/%u\n"
                       "allow ip 10.0.0.9 1 a/b\n"
                       "allow ip * 1 sub/b\n"
                       "deny ip * 3 closed\n"
                       "allow ip * 3 closed/open\n"));
  struct Case {
    const char* action;
    const char* client;
    const char* user;
    const char* ip;
    const char* topic;
    bool want;
  };
  // Subscribing to devices/c1/x meets the first rule, whose allow is for "2", and is denied.
  // Publishing a/b as u1 finds no topic there, then matches the deny for "1" and is therefore
  // allowed. Client "c1/x" would turn the first rule into devices/c1/x/#, which covers the asked
  // topic, so its denial shows that the rule was set aside.
  const Case cases[] = {
      {"2", "c1", "", "1.2.3.4", "devices/c1/x", true},
      {"2", "c1", "", "1.2.3.4", "devices/c2/x", false},
      {"1", "c1", "", "1.2.3.4", "devices/c1/x", false},  // allow 2 denies subscribing
      {"2", "u", "u1", "1.2.3.4", "a/b", true},           // deny 1 lets publish
      {"1", "u", "u1", "1.2.3.4", "a/b", false},
      {"1", "u", "u2", "10.0.0.9", "a/b", true},
      {"1", "u", "u2", "10.0.0.8", "a/b", false},
      {"1", "u", "", "1.2.3.4", "sub/+", true},
      {"2", "u", "bob", "1.2.3.4", "users/bob", true},
      {"1", "u", "bob", "1.2.3.4", "users/bob/more", true},
      {"2", "u", "bob", "1.2.3.4", "users/alice", false},
      {"2", "u", "", "1.2.3.4", "closed/open", false},  // the first matching rule decides
      {"2", "u", "", "1.2.3.4", "nowhere", false},
      {"3", "c1", "", "1.2.3.4", "devices/c1/x", false},
      // An identifier or user name with a wildcard or a slash is not put into
      // a rule topic.
      {"2", "#", "", "1.2.3.4", "devices/c2/x", false},
      {"2", "+", "", "1.2.3.4", "devices/c2/x", false},
      {"2", "c1/x", "", "1.2.3.4", "devices/c1/x/y", false},
      {"1", "u", "#", "1.2.3.4", "users/#", false},
      {"2", "u", "a/b", "1.2.3.4", "users/a/b", false},
  };
  aclAuth auth(config);
  for (const auto& c : cases) {
    EXPECT_EQ(auth.CheckACL(c.action, c.client, c.user, c.ip, c.topic), c.want)
        << c.action << " " << c.client << " " << c.user << " " << c.ip << " " << c.topic;
  }
  EXPECT_TRUE(auth.CheckConnect("anyone", "", ""));
}

TEST(AclCheckTest, NoRulesDeniesEverything) {
  // With no rule to match, both actions fall through to the final denial.
  aclAuth auth(ACLConfig{});
  EXPECT_FALSE(auth.CheckACL("1", "c", "u", "1.2.3.4", "a"));
  EXPECT_FALSE(auth.CheckACL("2", "c", "u", "1.2.3.4", "a"));
  EXPECT_TRUE(auth.CheckConnect("c", "u", "p"));
}

}  // namespace
}  // namespace hub::quarn::authfile
