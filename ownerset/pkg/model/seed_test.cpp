/*
 * Pins the seed data and the event template catalogue to exact values, so that a changed id, name,
 * flag or JSON byte fails a test. The expected values are written out here instead of being
 * computed from the code under test; an intended change to the data therefore has to be made in
 * both places. The administrator test changes the process environment and removes its variable at
 * the end.
 */
#include "ownerset/pkg/model/seed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "ownerset/pkg/model/event_templates.hpp"

namespace ownerset::model {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// EventTemplates and outside the unnamed one. With it, a failed comparison prints the fields
// instead of raw bytes.
void PrintTo(const EventTemplates& t, std::ostream* os) {
  *os << "{" << t.id << ", " << t.severity << ", " << t.category << ", " << t.event << ", " << t.source
      << ", " << t.subscribable << "}";
}

namespace {

TEST(BuiltInRoles, IdsNamesFlagsAndStoredPermissionLists) {
  struct Want {
    std::int64_t id;
    std::string name, description;
    bool admin;
    std::string permissions;
  } want[] = {
      {1, "Admin", "Role of Admin", true,
       R"([{"id":1,"value":2},{"id":2,"value":2},{"id":3,"value":2},{"id":4,"value":2},{"id":5,"value":2},{"id":6,"value":2}])"},
      {2, "Supervisor", "Role of Supervisor", false,
       R"([{"id":1,"value":1},{"id":2,"value":0},{"id":3,"value":2},{"id":4,"value":1},{"id":5,"value":2},{"id":6,"value":0}])"},
      {3, "User", "Role of User", false,
       R"([{"id":1,"value":1},{"id":2,"value":0},{"id":3,"value":1},{"id":4,"value":1},{"id":5,"value":1},{"id":6,"value":0}])"},
      {4, "Provisioner", "Role of Provisioner", false,
       R"([{"id":1,"value":0},{"id":2,"value":0},{"id":3,"value":0},{"id":4,"value":0},{"id":5,"value":0},{"id":6,"value":0}])"},
  };
  auto roles = BuiltInRoles();
  ASSERT_EQ(roles.size(), 4u);
  for (size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(roles[i].id, want[i].id);
    EXPECT_EQ(roles[i].name, want[i].name);
    EXPECT_EQ(roles[i].description, want[i].description);
    EXPECT_EQ(roles[i].admin, want[i].admin);
    EXPECT_FALSE(roles[i].immutable);
    // Comparing the JSON text checks the values, their numbering from 1 and the exact spacing-free
    // format in one step.
    EXPECT_EQ(PermissionListJson(roles[i].permissionList), want[i].permissions);
  }
}

TEST(InitialAdmin, DefaultsAndThePasswordSetting) {
  std::string env(kInitialAdminPasswordEnv);
  // A value inherited from the shell would hide the default, so it is removed first.
  unsetenv(env.c_str());
  auto admin = InitialAdmin();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->username, "admin");
  EXPECT_EQ(admin->firstName, "Firstname");
  EXPECT_EQ(admin->lastName, "Lastname");
  EXPECT_EQ(admin->email, kDefaultAdminEmail);
  EXPECT_EQ(admin->roleId, 1);
  EXPECT_TRUE(admin->firstLogin);
  // Status and id are left unset by InitialAdmin; filling the id is the work of BeforeCreate.
  EXPECT_TRUE(admin->status.empty());
  EXPECT_TRUE(admin->id.IsNil());
  EXPECT_EQ(admin->password, kDefaultInitialAdminPassword);
  EXPECT_EQ(kDefaultInitialAdminPassword.size(), 9u);

  // The last argument lets setenv overwrite an existing value. The space in the password is 0x20,
  // the lowest character accepted.
  setenv(env.c_str(), "An0ther pass", 1);
  ASSERT_TRUE(InitialAdmin());
  EXPECT_EQ(InitialAdmin()->password, "An0ther pass");

  // One case for each way to fail: empty, one byte over the limit of 72, a control character, and
  // a character outside ASCII.
  for (std::string bad :
       {std::string(), std::string(73, 'x'), std::string("tab\there"), std::string("caf\xc3\xa9")}) {
    setenv(env.c_str(), bad.c_str(), 1);
    auto r = InitialAdmin();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "ADMIN_INITIAL_PASSWORD must be 1 to 72 printable ASCII characters");
  }
  unsetenv(env.c_str());
}

// The uneven spacing in the recorder text is part of the expected value, so reformatting the JSON
// breaks this test even though its meaning stays the same.
TEST(SystemSettings, ByteForByte) {
  EXPECT_EQ(kRecorderSetting, "{\"/4/\":300,\"/501/\":300, \"/35701/\":300}");
  EXPECT_EQ(kSmtpSetting,
            "{\"host\": \"\", \"port\": 0, \"username\": \"\", \"password\": \"\", \"sender\": \"\"}");
}

TEST(EventTemplateList, SixtyFourDistinctNamesAndIds) {
  ASSERT_EQ(EventTemplateList.size(), 64u);
  std::set<std::int64_t> ids;
  for (const auto& [name, t] : EventTemplateList) {
    EXPECT_EQ(t.event, name);
    ids.insert(t.id);
    // The bounds are 0x100000 and 0x100042, a span of 67 ids. Taking away the three unused ones
    // checked below leaves exactly the 64 entries.
    EXPECT_GE(t.id, 1048576);
    EXPECT_LE(t.id, 1048642);
  }
  EXPECT_EQ(ids.size(), 64u);
  for (std::int64_t unused : {0x100008, 0x100009, 0x100030}) EXPECT_FALSE(ids.contains(unused)) << unused;
}

// A sample of full rows, looked up by event name. The names must match the catalogue keys letter
// for letter, whatever their spelling.
TEST(EventTemplateList, RowsAsListed) {
  EventTemplates want[] = {
      {1048576, "Info", "Operation", "Request device reboot", "SORQ", false},
      {1048582, "Info", "Operation", "Request device delete", "SORQ", true},
      {1048583, "Info", "Operation", "Cancel scheduled task", "SORQ", true},
      {1048586, "Info", "Device", "Device project transfer", "SORQ", false},
      {1048589, "Info", "Connectivity", "Device online", "SORQ", true},
      {1048590, "Warning", "Connectivity", "Device offline", "SORQ", true},
      {1048599, "Alert", "Operation", "Remote connect establish fail", "SORQ", true},
      {1048601, "Info", "Operation", "Install package success", "Device", true},
      {1048609, "Info", "Operation", "Export configuration suceess", "Device", true},
      {1048618, "Alert", "System health", "Unexpected system reboot detected", "Device", true},
      {1048622, "Alert", "Security", "Device login failed", "Device", true},
      {1048623, "Alert", "Operation", "SIM card change", "Device", true},
      {1048625, "Info", "Operation", "Initiated scheduled task reboot", "SORQ", false},
      {1048630, "Warning", "Operation", "Failed to send notification", "SORQ", true},
      {1048634, "Warning", "Connectivity", "WiFi connection lost", "Device", true},
      {1048635, "Info", "Security", "Device login success", "Device", true},
      {1048639, "Alert", "System health", "Storage usage alarm (95% used)", "Device", true},
      {1048640, "Info", "Operation", "Remote access connect", "SORQ", false},
      {1048642, "Info", "Operation", "Remote access established failed", "Device", true},
  };
  for (const auto& w : want) {
    auto it = EventTemplateList.find(w.event);
    ASSERT_NE(it, EventTemplateList.end()) << w.event;
    EXPECT_EQ(it->second, w) << w.event;
  }
}

// Totals over the whole catalogue catch a changed attribute in rows that the sample above does not
// cover. Each grouping adds up to 64, for example 15 + 39 + 10 by severity, so adding an entry
// means updating all of them.
TEST(EventTemplateList, AttributeCounts) {
  std::map<std::string, int> severity, category, source;
  int subscribable = 0;
  for (const auto& [name, t] : EventTemplateList) {
    ++severity[t.severity];
    ++category[t.category];
    ++source[t.source];
    subscribable += t.subscribable ? 1 : 0;
  }
  EXPECT_EQ(severity, (std::map<std::string, int>{{"Alert", 15}, {"Info", 39}, {"Warning", 10}}));
  EXPECT_EQ(
      category,
      (std::map<std::string, int>{
          {"Connectivity", 10}, {"Device", 3}, {"Operation", 40}, {"Security", 2}, {"System health", 9}}));
  EXPECT_EQ(source, (std::map<std::string, int>{{"Device", 33}, {"SORQ", 31}}));
  EXPECT_EQ(subscribable, 40);
}

TEST(CheckDuplicateEventTemplateIDs, BuiltInCatalogueIsCleanAndDuplicatesAreNamed) {
  EXPECT_TRUE(CheckDuplicateEventTemplateIDs());
  // Works on a copy, so the shared catalogue keeps its distinct ids for the other tests.
  auto list = EventTemplateList;
  list["Reboot success"].id = list["Reboot failed"].id;
  auto r = CheckDuplicateEventTemplateIDs(list);
  ASSERT_FALSE(r);
  std::string id = std::to_string(list["Reboot failed"].id);
  // Either order of the two names is accepted, so the test does not depend on which entry is
  // visited first.
  EXPECT_TRUE(r.error().message == "duplicate event template ID " + id +
                                       " found for events 'Reboot failed' and 'Reboot success'" ||
              r.error().message == "duplicate event template ID " + id +
                                       " found for events 'Reboot success' and 'Reboot failed'")
      << r.error().message;
}

}  // namespace
}  // namespace ownerset::model
