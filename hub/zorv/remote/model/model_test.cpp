// The provisioning records over the shipped migrations, on SQLite and on a
// real PostgreSQL server.
#include "hub/zorv/remote/model/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/pgtest.hpp"

namespace hub::remote::model {
namespace {

namespace fs = std::filesystem;

// Already in the 36-character UUID layout, so the tests can tell an id that was kept from one that
// was generated.
constexpr const char* kID = "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f";

// The same JSON goes in once as text and once as a byte vector, and both must give equal records,
// so callers need not care which form a column value arrives in.
TEST(PropertiesTest, TheColumnReadsTextAndBytesAlikeAndNullAsEmpty) {
  const std::string text =
      R"({"hostName":"h","port":8884,"authType":"psk","protocol":"prax","credential":{"psk":"ab"}})";
  Properties fromText;
  ASSERT_TRUE(fromText.Scan(database::DBValue(text)));
  Properties fromBytes;
  ASSERT_TRUE(fromBytes.Scan(database::DBValue(std::vector<std::uint8_t>(text.begin(), text.end()))));
  EXPECT_EQ(fromText, fromBytes);
  EXPECT_EQ(fromText.HostName, "h");
  EXPECT_EQ(fromText.Port, 8884);
  ASSERT_TRUE(fromText.Credential);
  EXPECT_EQ(fromText.Credential->PSK, "ab");

  // The copy starts out filled, so the null has to clear every member, the credential included.
  // Starting from an empty record would also pass if Scan did nothing on null.
  Properties fromNull = fromText;
  ASSERT_TRUE(fromNull.Scan(database::DBValue()));
  EXPECT_EQ(fromNull, Properties{});
  EXPECT_FALSE(fromNull.Credential);
}

// Each case pins the exact message. For a nested fault it names the innermost member:
// {"credential":{"psk":1}} reports "psk", not "credential". The port 18446744073709551615 is 2^64
// - 1, above the signed 64-bit maximum of 9223372036854775807, so it is refused and not wrapped to
// -1.
TEST(PropertiesTest, MalformedColumnsAreRefusedAndLeaveTheRecord) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"not json", "cannot decode Properties: invalid JSON"},
           {"[1]", "cannot decode Properties: not an object"},
           {R"({"port":"8884"})", "cannot decode member \"port\": not a 64-bit integer"},
           {R"({"port":1.5})", "cannot decode member \"port\": not a 64-bit integer"},
           {R"({"port":18446744073709551615})", "cannot decode member \"port\": not a 64-bit integer"},
           {R"({"hostName":7})", "cannot decode member \"hostName\": not a text"},
           {R"({"credential":"x"})", "cannot decode member \"credential\": not an object"},
           {R"({"credential":{"psk":1}})", "cannot decode member \"psk\": not a text"},
       }) {
    // The name set beforehand shows that a refused column writes nothing into the record.
    Properties p{.HostName = "kept"};
    auto scanned = p.Scan(database::DBValue(c.text));
    ASSERT_FALSE(scanned) << c.text;
    EXPECT_EQ(scanned.error(), c.error) << c.text;
    EXPECT_EQ(p.HostName, "kept");
  }
}

TEST(PropertiesTest, JSONOmitsAnAbsentCredentialAndEmptyCredentialMembers) {
  Properties p{.HostName = "0.0.0.0", .Port = 8884, .AuthType = "x509", .Protocol = "sparkplug"};
  // The whole text is compared, so this also fixes the member order, which is alphabetical. The
  // unset credential leaves no member at all, not a null one.
  EXPECT_EQ(*p.Value(), R"({"authType":"x509","hostName":"0.0.0.0","port":8884,"protocol":"sparkplug"})");
  p.Credential = Credential{.Certificate = "C", .PrivateKey = "K"};
  EXPECT_EQ(nlohmann::json::parse(*p.Value())["credential"],
            nlohmann::json({{"certificate", "C"}, {"privateKey", "K"}}));
  // A credential that is present but empty is written as {}, which keeps it distinct from an
  // absent one.
  p.Credential = Credential{};
  EXPECT_EQ(nlohmann::json::parse(*p.Value())["credential"], nlohmann::json::object());
}

TEST(EnrollmentTest, JSONNeverShowsTheCertificateOrTheKey) {
  Enrollment e{.ID = kID, .ModelName = "M", .SerialNumber = "S", .Certificate = "CERT", .PrivateKey = "KEY"};
  nlohmann::json j = e;
  EXPECT_EQ(j["id"], kID);
  EXPECT_TRUE(j["properties"].is_null());
  EXPECT_FALSE(j.contains("certificate"));
  EXPECT_FALSE(j.contains("privateKey"));
  // Searching the whole text for the values also catches a secret written under another member
  // name, which the two checks by name would miss.
  EXPECT_EQ(j.dump().find("CERT"), std::string::npos);
  EXPECT_EQ(j.dump().find("KEY"), std::string::npos);
}

TEST(BytesTest, TheHexadecimalFormReadsBack) {
  Bytes b{{0x00, 0x7f, 0xff, 'a'}};
  // Two lower-case digits per byte after the \x prefix: 0x00, 0x7f, 0xff and 'a' (0x61) give
  // 007fff61. The leading zero byte shows that the value is not cut at a NUL.
  EXPECT_EQ(b.Value(), "\\x007fff61");
  Bytes back;
  ASSERT_TRUE(back.Scan(database::DBValue(b.Value())));
  EXPECT_EQ(back, b);
  // Refused for a character that is no hexadecimal digit, and on the next line for an odd number
  // of digits.
  EXPECT_FALSE(back.Scan(database::DBValue(std::string("\\x0g"))));
  EXPECT_FALSE(back.Scan(database::DBValue(std::string("\\x0"))));
}

// Gives every test an empty database with the provisioning script applied. The parameter is the
// engine name and also the name of the migration folder, so a further engine needs a folder of the
// same name.
class RecordsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so no body meets a null db_.
    if (GetParam() == "postgres" && !database::pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    auto target = database::pgtest::EmptyDatabase(GetParam(), dir_.path());
    ASSERT_TRUE(target) << target.error();
    auto orm = database::Orm::Open(GetParam(), *target);
    ASSERT_TRUE(orm) << orm.error();
    // SQLite does not enforce foreign keys unless asked to. Without this, links could name missing
    // rows and would stay behind when their enrolment is deleted.
    if (GetParam() == "sqlite") {
      ASSERT_TRUE((*orm)->Exec("PRAGMA foreign_keys=ON"));
    }
    auto script =
        ::common::testing::ReadFile(fs::path(KELD_SOURCE_DIR) / "hub/default/remoteDeviceHub/dbmigration" /
                                    GetParam() / "1_provisioning.up.sql");
    auto conn = (*orm)->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecScript(script));
    db_ = std::make_shared<database::dbclient::DbClientImpl>(*orm);
  }

  ::common::testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it, while the directory given to EmptyDatabase
  // still exists.
  std::shared_ptr<database::DBClient> db_;
};

TEST_P(RecordsTest, ANilIdGetsAFreshRandomUUIDAndAGivenOneStays) {
  Service s1{.Name = "a", .APIKey = "k1"};
  Service s2{.ID = "00000000-0000-0000-0000-000000000000", .Name = "b", .APIKey = "k2"};
  Service s3{.ID = kID, .Name = "c", .APIKey = "k3"};
  // Create writes the generated id back into the record it is given, which is why the ids can be
  // read from s1 and s2 below.
  ASSERT_TRUE(db_->Create(s1));
  ASSERT_TRUE(db_->Create(s2));
  ASSERT_TRUE(db_->Create(s3));
  EXPECT_EQ(s1.ID.size(), 36u);
  // Index 14 is the first digit of the third group, as in xxxxxxxx-xxxx-4xxx, where a UUID holds
  // its version; 4 means random.
  EXPECT_EQ(s1.ID[14], '4');
  EXPECT_NE(s1.ID, s2.ID);
  EXPECT_EQ(s3.ID, kID);
  Service read;
  // Looked up by name, so the comparison shows that the stored id is the one written back.
  ASSERT_TRUE(db_->FindFirst(read, {{"name", "a"}}));
  EXPECT_EQ(read.ID, s1.ID);
  EXPECT_EQ(nlohmann::json::parse(read.Properties), nlohmann::json::object());

  Enrollment e{.ModelName = "M", .SerialNumber = "S"};
  ASSERT_TRUE(db_->Create(e));
  EXPECT_EQ(e.ID.size(), 36u);
  Enrollment got;
  ASSERT_TRUE(db_->FindFirst(got, {{"id", e.ID}}));
  EXPECT_EQ(got.ModelName, "M");
  // Properties that were never set read back as absent, while CreatedAt holds a time although the
  // test gives none.
  EXPECT_FALSE(got.Properties);
  EXPECT_NE(got.CreatedAt, database::TimePoint{});
}

// Uniqueness covers the pair of model and serial number: M/S twice is refused, while M/T passes
// although the model repeats.
TEST_P(RecordsTest, ASecondEnrolmentOfTheSameDeviceIsRefused) {
  Enrollment a{.ModelName = "M", .SerialNumber = "S"};
  Enrollment b{.ModelName = "M", .SerialNumber = "S"};
  Enrollment c{.ModelName = "M", .SerialNumber = "T"};
  ASSERT_TRUE(db_->Create(a));
  EXPECT_FALSE(db_->Create(b));
  EXPECT_TRUE(db_->Create(c));
}

TEST_P(RecordsTest, LinksKeepTheirPropertiesAndGoWithTheirEnrolment) {
  Service s{.Name = "sorq", .APIKey = "k"};
  Enrollment e{.ModelName = "M", .SerialNumber = "S"};
  ASSERT_TRUE(db_->Create(s));
  ASSERT_TRUE(db_->Create(e));
  EnrollmentServices link{.EnrollmentID = e.ID,
                          .ServiceID = s.ID,
                          .Enabled = true,
                          .Properties = {.HostName = "h",
                                         .Port = 8884,
                                         .AuthType = "psk",
                                         .Protocol = "prax",
                                         .Credential = Credential{.PSK = std::string(64, 'a')}}};
  ASSERT_TRUE(db_->Create(link));
  EnrollmentServices read;
  ASSERT_TRUE(db_->FindFirst(read, {{"enrollment_id", e.ID}, {"service_id", s.ID}}));
  EXPECT_TRUE(read.Enabled);
  EXPECT_EQ(read.Properties, link.Properties);
  // The copy carries the same two ids, so one enrolment cannot be linked twice to the same
  // service.
  EnrollmentServices twice = link;
  EXPECT_FALSE(db_->Create(twice));

  // Plain SQL deletes the enrolment row alone, so it is the schema that has to remove the link.
  // The count then covers the whole table.
  ASSERT_TRUE(db_->DBOrm()->Exec("DELETE FROM enrollment WHERE id = ?", e.ID));
  auto left = db_->DBOrm()->Query<int64_t>("SELECT COUNT(*) FROM enrollment_services");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->front(), 0);
}

TEST_P(RecordsTest, ConfigurationAndFirmwareRecordsTakeNumberedIds) {
  // Bytes that a text conversion would spoil: a zero, 0xfe, which never occurs in UTF-8, and the
  // backslash that starts the escaped form.
  Config c1{.ConfigName = "a", .FileContent = {{0, 1, 0xfe, '\\'}}};
  Config c2{.ConfigName = "b"};
  ASSERT_TRUE(db_->Create(c1));
  ASSERT_TRUE(db_->Create(c2));
  // Only the order of the generated ids is relied on, not their values.
  EXPECT_LT(c1.ConfigId, c2.ConfigId);
  Config read;
  ASSERT_TRUE(db_->FindFirst(read, {{"config_id", c1.ConfigId}}));
  EXPECT_EQ(read.FileContent, c1.FileContent);
  Firmware f{.SeriesName = "s", .Version = "V1.0.0"};
  ASSERT_TRUE(db_->Create(f));
  Firmware fr;
  ASSERT_TRUE(db_->FindFirst(fr, {{"firmware_id", f.FirmwareId}}));
  EXPECT_EQ(fr.Version, "V1.0.0");
  EXPECT_FALSE(fr.BuiltAt);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordsTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace hub::remote::model
