/*
 * Checks how a stored Device becomes the form the API returns, together with the IMEI lookups and
 * the "N/A" time type behind it. BaseDevice supplies a filled record, a test changes the few
 * fields it is about, and ToAPIDevice converts it against the fixed instant kNow. The braced
 * second argument carries the database session first, then a switch for the connected-device
 * search, then one for the IP address. WithDatabase backs the session with SQLite in memory.
 * LogCapture replaces the process-wide logger, so it has to exist before the call whose log lines
 * are checked, and two such tests cannot share a process at the same time.
 */
#include "ownerset/pkg/model/device_api.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <sstream>

#include "common/log/log.hpp"
#include "ownerset/pkg/model/schema.hpp"

namespace ownerset::model {
namespace {

// A fixed clock keeps the age checks below independent of when the tests run.
const Time kNow = *Time::ParseRfc3339("2024-06-01T12:00:00Z");

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
Uuid Id(const char* text) { return *Uuid::Parse(text); }

// Log entries of the package-wide logger while the test runs, without times.
class LogCapture {
 public:
  LogCapture() : text_(std::make_shared<std::string>()) {
    // The old logger has to be read before SetDefault replaces it, or the destructor would restore
    // the capturing one.
    saved_ = ::common::log::Default();
    // The sink holds its own share of the buffer, so a copy of the logger that outlives this
    // object still appends to a live string.
    auto t = text_;
    ::common::log::SetDefault(
        ::common::log::Logger(::common::log::Level::Debug, [t](std::string_view line) { t->append(line); }));
  }
  // Runs on an early return from a failed ASSERT too, so later tests get the usual logger back.
  ~LogCapture() { ::common::log::SetDefault(saved_); }
  // Splits the captured text at newlines and cuts the leading time field, whose value changes from
  // run to run: time="..." level=debug msg=... becomes level=debug msg=... . The first quote
  // followed by a space is the end of the time value.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(*text_);
    std::string line;
    while (std::getline(in, line))
      out.push_back(line.starts_with("time=\"") ? line.substr(line.find("\" ") + 2) : line);
    return out;
  }
  // Compares whole lines, so the expected text must include the trailing deviceID, package and
  // projectID fields.
  bool Has(const std::string& line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  std::shared_ptr<std::string> text_;
  ::common::log::Logger saved_;
};

// Leaves protocol, rawProperties, enrollProperties, lastBootTime and disconnectedAt unset; a test
// that depends on one of them sets it or relies on its default.
Device BaseDevice() {
  Device d;
  d.id = Id("aaaaaaaa-0000-4000-8000-000000000001");
  d.projectId = Id("bbbbbbbb-0000-4000-8000-000000000001");
  d.configStatus = "synced";
  d.configUpdatedAt = *Time::ParseRfc3339("2024-05-01T00:00:00Z");
  // The half second here and the +02:00 offset of updatedAt show that the API form keeps both
  // fractions and offsets.
  d.connectedAt = *Time::ParseRfc3339("2024-05-02T00:00:00.5Z");
  d.deviceType = "gateway";
  d.displayName = "Line 1";
  d.firmwareVersion = "1.2.3";
  d.hostName = "gw-1";
  d.mac = "00:11:22:33:44:55";
  d.modelName = "DRV-100";
  d.serialNumber = "SN1";
  d.status = "online";
  d.imei = "111";
  d.imsi = "222";
  d.carrier = "Tel";
  d.createdAt = *Time::ParseRfc3339("2024-01-01T00:00:00Z");
  d.updatedAt = *Time::ParseRfc3339("2024-01-02T00:00:00+02:00");
  d.cellularSignalLevel = 77;  // the stored column is never reported
  d.currentJob = true;
  return d;
}

// With default options there is no session, so the stored currentJob stays true and
// connectedDeviceIds is missing from the output. The unset lastBootTime turns into "N/A", while
// the unset disconnectedAt is written as the zero time.
TEST(ToAPIDevice, WholeFormWithoutAReadHandle) {
  LogCapture logs;
  Device d = BaseDevice();
  // Of a tag, just the name reaches the API, in the stored order.
  d.tags = {Tag{Id("cccccccc-0000-4000-8000-000000000001"), "north", "red", "", false},
            Tag{Id("cccccccc-0000-4000-8000-000000000002"), "south", "", "", true}};
  // Text that cannot be parsed is reported as an empty object and does not fail the conversion.
  d.enrollProperties = "not json";
  APIDevice api = ToAPIDevice(d, {}, kNow);
  // Comparing the dumped text, not parsed values, also pins the order of the keys.
  EXPECT_EQ(Json(api).dump(),
            R"({"deviceId":"aaaaaaaa-0000-4000-8000-000000000001","configStatus":"synced",)"
            R"("configUpdatedAt":"2024-05-01T00:00:00Z","connectedAt":"2024-05-02T00:00:00.5Z",)"
            R"("lastBootTime":"N/A","currentJob":true,"deviceType":"gateway",)"
            R"("disconnectedAt":"0001-01-01T00:00:00Z","displayName":"Line 1","firmwareVersion":"1.2.3",)"
            R"("sorqAgentVersion":"","hostName":"gw-1","imageUrl":"","isPendingJob":false,)"
            R"("mac":"00:11:22:33:44:55","modelName":"DRV-100","osType":"","profileName":"","profileId":"",)"
            R"("serialNumber":"SN1","status":"online","wexloVersion":"","cellularSignalLevel":-1,)"
            R"("ipAddress":"","imei":"111","imsi":"222","carrier":"Tel",)"
            R"("vpn":{"activeTunnel":0,"totalTunnel":0},"enrollProperties":{},)"
            R"("projectId":"bbbbbbbb-0000-4000-8000-000000000001","tags":["north","south"],)"
            R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00+02:00"})");
  EXPECT_TRUE(
      logs.Has("level=debug msg=\"DB is nil, skip getting connected devices\" "
               "deviceID=aaaaaaaa-0000-4000-8000-000000000001 package=model "
               "projectID=bbbbbbbb-0000-4000-8000-000000000001"));
}

TEST(ToAPIDevice, LastBootTimeAndEnrollProperties) {
  Device d = BaseDevice();
  d.lastBootTime = *Time::ParseRfc3339("2024-05-30T08:00:00Z");
  // Spaces vanish in the result because the text is parsed and embedded as JSON, not copied as a
  // string.
  d.enrollProperties = R"({ "imei" : "9", "n": [1, 2] })";
  Json j = ToAPIDevice(d, {}, kNow);
  EXPECT_EQ(j["lastBootTime"], "2024-05-30T08:00:00Z");
  EXPECT_EQ(j["enrollProperties"].dump(), R"({"imei":"9","n":[1,2]})");
  d.enrollProperties = "";
  EXPECT_EQ(Json(ToAPIDevice(d, {}, kNow))["enrollProperties"].dump(), "{}");
}

TEST(ToAPIDevice, WanAddress) {
  // For sparkplugb, route.value is JSON text inside JSON and names the interfaces to try. With
  // ["eth1","eth0"], eth1 has an address but no status and is passed over; eth0 has a status and
  // just an IPv6 address, so 2001:db8::1 results. The route may also be an object, a null status
  // value does not rule an interface out, and IPv4 wins over IPv6. A route that is not JSON, or an
  // interface absent from the map, gives an empty address.
  struct Case {
    std::string protocol, raw, want;
  } cases[] = {
      {"prax",
       R"({"protocolData":{"prax":{"profile":{"wan":{"default":"cellular"},"cellular":{"cellularIp":"10.1.1.1"},"general":{"wan":"192.0.2.1"}}}}})",
       "10.1.1.1"},
      {"prax",
       R"({"protocolData":{"prax":{"profile":{"wan":{"default":"ethernet"},"cellular":{"cellularIp":"10.1.1.1"},"general":{"wan":"192.0.2.1"}}}}})",
       "192.0.2.1"},
      {"lwm2m", R"({"data":{"/4/0/4/0":"198.51.100.7"}})", "198.51.100.7"},
      {"sparkplugb",
       R"({"data":{"network":{"route":{"value":"[\"eth1\",\"eth0\"]"},"interfaces":{)"
       R"("eth1":{"ipv4":{"ip":{"value":"10.0.0.1"}}},)"
       R"("eth0":{"status":{"value":"up"},"ipv6":{"ip":{"value":"2001:db8::1"}}}}}}})",
       "2001:db8::1"},
      {"sparkplugb",
       R"({"data":{"network":{"route":{"value":"{\"a\":\"eth0\"}"},"interfaces":{)"
       R"("eth0":{"status":{"value":null},"ipv4":{"ip":{"value":"10.0.0.9"}},"ipv6":{"ip":{"value":"::1"}}}}}}})",
       "10.0.0.9"},
      {"sparkplugb",
       R"({"data":{"network":{"route":{"value":"\"eth0\""},"interfaces":{"eth0":{"status":{"value":1}}}}}})",
       ""},
      {"sparkplugb", R"({"data":{"network":{"route":{"value":"not json"}}}})", ""},
      {"sparkplugb", R"({"data":{"network":{"route":{"value":"[\"ppp0\"]"},"interfaces":{}}}})", ""},
      {"other", R"({"data":{"/4/0/4/0":"198.51.100.7"}})", ""},
  };
  for (const auto& c : cases) {
    Device d = BaseDevice();
    d.protocol = c.protocol;
    d.rawProperties = c.raw;
    EXPECT_EQ(ToAPIDevice(d, {nullptr, false, true}, kNow).ipAddress, c.want) << c.raw;
    // With the third option off the address stays empty, although the same raw properties contain
    // one.
    EXPECT_EQ(ToAPIDevice(d, {nullptr, false, false}, kNow).ipAddress, "") << c.raw;
  }
}

TEST(ToAPIDevice, VpnHealthOnlyForOnlinePraxDevices) {
  // The total is a JSON string here and must still be read as the number 5.
  const std::string both =
      R"({"protocolData":{"prax":{"profile":{"vpn":{"overview":{"activeTunnel":2,"totalTunnel":"5"}}}}}})";
  // Without totalTunnel the active count is dropped as well: the expected pair is 0 and 0, not 2
  // and 0.
  const std::string one = R"({"protocolData":{"prax":{"profile":{"vpn":{"overview":{"activeTunnel":2}}}}}})";
  struct Case {
    std::string protocol, status, raw;
    std::int64_t active, total;
  } cases[] = {
      {"prax", "online", both, 2, 5},
      {"prax", "offline", both, 0, 0},
      {"prax", "online", one, 0, 0},
      {"lwm2m", "online", both, 0, 0},
  };
  for (const auto& c : cases) {
    Device d = BaseDevice();
    d.protocol = c.protocol;
    d.status = c.status;
    d.rawProperties = c.raw;
    auto api = ToAPIDevice(d, {}, kNow);
    EXPECT_EQ(api.vpnHealth.activeTunnel, c.active) << c.protocol << " " << c.status;
    EXPECT_EQ(api.vpnHealth.totalTunnel, c.total) << c.protocol << " " << c.status;
  }
}

// A reading counts by its age against kNow: 59 minutes old is reported, 61 minutes old gives -1. A
// timestamp 30 minutes in the future is still accepted.
TEST(ToAPIDevice, SignalLevelOnlyWhileRecent) {
  // The value is spliced in as raw JSON, so "\"-65\"" makes a JSON string while "-71" makes a
  // number. Timestamps are in milliseconds, hence 60'000 per minute. The case with the hugely
  // negative timestamp is written out by hand; subtracting it from kNow would overflow a signed
  // 64-bit integer, and -1 is expected.
  auto raw = [](std::string value, std::int64_t ageMinutes) {
    return R"({"data":{"telemetryGroup":{"avgCellularSignalStrength":{"value":)" + value +
           R"(,"timestamp":)" + std::to_string(kNow.UnixMilli() - ageMinutes * 60'000) + "}}}}";
  };
  struct Case {
    std::string raw;
    std::int64_t want;
  } cases[] = {
      {raw("-71", 59), -71},
      {raw("-71", 61), -1},
      {raw("\"-65\"", 0), -65},
      {raw("-80", -30), -80},
      {R"({"data":{"telemetryGroup":{"avgCellularSignalStrength":{"value":-71,"timestamp":-9223372036854775807}}}})",
       -1},
      {R"({"data":{"telemetryGroup":{}}})", -1},
  };
  for (const auto& c : cases) {
    Device d = BaseDevice();
    d.rawProperties = c.raw;
    EXPECT_EQ(ToAPIDevice(d, {}, kNow).cellularSignalLevel, c.want) << c.raw;
  }
}

// Gives each test its own empty devices and jobs tables, created from the schema definitions so
// that the columns match them.
class WithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // An in-memory SQLite database lives exactly as long as its connection, so nothing carries
    // over between tests.
    db_ = std::make_unique<soci::session>(soci::sqlite3, "db=:memory:");
    *db_ << CreateTableSql(*FindTable("devices"));
    *db_ << CreateTableSql(*FindTable("jobs"));
  }
  // The id doubles as the serial number and the model name is derived from it, which keeps rows
  // distinct when a test names just the id.
  void AddDevice(const std::string& id, const std::string& raw, const std::string& enroll) {
    // soci::use binds by reference, so the model name needs a variable that lives until the
    // statement has run.
    std::string model = "M-" + id;
    *db_ << "INSERT INTO devices (id, model_name, serial_number, raw_properties, enroll_properties) "
            "VALUES (:id, :m, :s, :r, :e)",
        soci::use(id), soci::use(model), soci::use(id), soci::use(raw), soci::use(enroll);
  }
  std::unique_ptr<soci::session> db_;
};

// Searches from the lwm2m side: its own IMEI, 12345, is looked for in the connectedDevices of the
// stored rows. These may be an object, as in the first row, or an array, as in the second.
TEST_F(WithDatabase, Lwm2mDeviceFindsTheSparkplugDevicesThatListIt) {
  AddDevice("10000000-0000-4000-8000-000000000001",
            R"({"data":{"connectedDevices":{"a":{"imei":{"value":"12345"}},"b":{"imei":{"value":"999"}}}}})",
            "");
  // Lists the IMEI once as text and once as a number. Both match, so this id is expected twice in
  // the result; the string "loose" is no device entry and is passed over.
  AddDevice("10000000-0000-4000-8000-000000000002",
            R"({"data":{"connectedDevices":[{"imei":{"value":"12345"}},"loose",{"imei":{"value":12345}}]}})",
            "");
  // A row with broken JSON, and the next one whose imei has no value, must not stop the search or
  // add an id.
  AddDevice("10000000-0000-4000-8000-000000000003", "broken {", "");
  AddDevice("10000000-0000-4000-8000-000000000004", R"({"data":{"connectedDevices":[{"imei":{}}]}})", "");
  Device d = BaseDevice();
  d.protocol = "lwm2m";
  d.enrollProperties = R"({"imei":"12345"})";
  Json j = ToAPIDevice(d, {db_.get(), true, false}, kNow);
  EXPECT_EQ(j["connectedDeviceIds"].dump(),
            R"(["10000000-0000-4000-8000-000000000001","10000000-0000-4000-8000-000000000002",)"
            R"("10000000-0000-4000-8000-000000000002"])");
}

// Searches the other way: the IMEIs come from this device's raw properties and are matched with
// the imei in the enroll properties of the stored rows.
TEST_F(WithDatabase, SparkplugDeviceFindsItsConnectedDevicesByImei) {
  AddDevice("20000000-0000-4000-8000-000000000001", "", R"({"imei":"12345"})");
  AddDevice("20000000-0000-4000-8000-000000000002", "", R"({"imei":678})");
  AddDevice("20000000-0000-4000-8000-000000000003", "", R"({"imei":"000"})");
  AddDevice("20000000-0000-4000-8000-000000000004", "", "not json");
  Device d = BaseDevice();
  d.protocol = "sparkplugb";
  d.rawProperties =
      R"({"data":{"connectedDevices":{"x":{"imei":{"value":"12345"}},"y":{"imei":{"value":678}},"z":{}}}})";
  // The number 678 comes back as text, and "z", which has no imei, adds nothing.
  EXPECT_EQ(GetConnectedDevicesByIMEI(d), (std::vector<std::string>{"12345", "678"}));
  Json j = ToAPIDevice(d, {db_.get(), true, false}, kNow);
  std::vector<std::string> ids = j["connectedDeviceIds"];
  // Sorting makes the comparison independent of the order in which the ids are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"20000000-0000-4000-8000-000000000001",
                                           "20000000-0000-4000-8000-000000000002"}));

  // Entries without a usable IMEI lead to an empty list that is still present in the JSON, unlike
  // the missing key when the search is switched off.
  d.rawProperties = R"({"data":{"connectedDevices":[{"name":"a"},{"imei":{}}]}})";
  EXPECT_EQ(Json(ToAPIDevice(d, {db_.get(), true, false}, kNow))["connectedDeviceIds"].dump(), "[]");
}

// The device starts with both flags opposite to what the table says. The scheduled job j1 sets
// isPendingJob, the finished j2 sets neither flag, and j3 is in progress but belongs to another
// device, so currentJob turns false.
TEST_F(WithDatabase, JobFlagsComeFromTheJobsTable) {
  Device d = BaseDevice();
  d.currentJob = true;
  d.isPendingJob = false;
  std::string id = d.id.String();
  *db_ << "INSERT INTO jobs (id, device_id, status) VALUES ('j1', :d, 'scheduled')", soci::use(id);
  *db_ << "INSERT INTO jobs (id, device_id, status) VALUES ('j2', :d, 'done')", soci::use(id);
  *db_ << "INSERT INTO jobs (id, device_id, status) VALUES ('j3', 'other', 'inprogress')";
  auto api = ToAPIDevice(d, {db_.get(), false, false}, kNow);
  EXPECT_TRUE(api.isPendingJob);
  EXPECT_FALSE(api.currentJob);
  // The flags are written back into the passed device too, so a caller sees its own record change.
  EXPECT_TRUE(d.isPendingJob);
  EXPECT_FALSE(d.currentJob);
  EXPECT_FALSE(Json(api).contains("connectedDeviceIds"));
}

TEST(ToAPIDevice, FailedQueriesAreWarningsAndKeepTheStoredFlags) {
  LogCapture logs;
  // A database without tables makes both queries fail.
  soci::session empty(soci::sqlite3, "db=:memory:");
  Device d = BaseDevice();
  d.protocol = "sparkplugb";
  d.isPendingJob = true;
  auto api = ToAPIDevice(d, {&empty, true, false}, kNow);
  EXPECT_TRUE(api.isPendingJob);
  EXPECT_TRUE(api.currentJob);
  // ASSERT stops the test here, since the next line dereferences the optional.
  ASSERT_TRUE(api.connectedDeviceIds);
  EXPECT_TRUE(api.connectedDeviceIds->empty());
  const std::string fields =
      " deviceID=aaaaaaaa-0000-4000-8000-000000000001 package=model "
      "projectID=bbbbbbbb-0000-4000-8000-000000000001";
  EXPECT_TRUE(
      logs.Has("level=warning msg=\"Failed to get connected devices: no such table: devices\"" + fields));
  EXPECT_TRUE(logs.Has("level=warning msg=\"failed to query job flags: no such table: jobs\"" + fields));

  // A protocol with no search of its own is logged as a warning; the text quotes deviceType, here
  // gateway, not the protocol.
  d.protocol = "coap";
  ToAPIDevice(d, {&empty, true, false}, kNow);
  EXPECT_TRUE(logs.Has("level=warning msg=\"Unknown device type: gateway\"" + fields));
}

// A refusal gives an empty string and one warning. In the last case the number 12345 is refused,
// and the warning prints the parsed properties in Go's map style: keys sorted, so l comes before
// o, null as <nil>, 1e21 as 1e+21 and 0.00001 as 1e-05.
TEST(GetIMEI, ReadsOnlyAStringImeiOfAnLwm2mDevice) {
  const std::string fields =
      " deviceID=aaaaaaaa-0000-4000-8000-000000000001 package=model "
      "projectID=bbbbbbbb-0000-4000-8000-000000000001";
  struct Case {
    std::string protocol, enroll, want, log;
  } cases[] = {
      {"lwm2m", R"({"imei":"356938035643809"})", "356938035643809", ""},
      {"sparkplugb", R"({"imei":"1"})", "",
       "level=warning msg=\"Device type is not lwm2m, Get IMEI not supported\""},
      {"lwm2m", "", "", "level=warning msg=\"Enroll properties is empty\""},
      {"lwm2m", "[1]", "", "level=warning msg=\"Failed to unmarshal enroll properties: [1]\""},
      {"lwm2m", R"({"imei":12345,"imsi":"x","o":{"b":true,"a":null},"l":[1.5,1e21,0.00001]})", "",
       "level=warning msg=\"Failed to get imei from enroll properties: "
       "map[imei:12345 imsi:x l:[1.5 1e+21 1e-05] o:map[a:<nil> b:true]]\""},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the lines of earlier cases out of the comparison.
    LogCapture logs;
    Device d = BaseDevice();
    d.protocol = c.protocol;
    d.enrollProperties = c.enroll;
    EXPECT_EQ(GetIMEI(d), c.want) << c.enroll;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << c.enroll;
    } else {
      // Comparing the full list also proves that nothing else was logged.
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.log + fields}) << c.enroll;
    }
  }
}

// One capture spans both calls, so the expected lines also fix their order: the warning for the
// wrong protocol first, then a debug line per entry. The empty IMEI of k2 is logged but not
// returned.
TEST(GetConnectedDevicesByIMEI, OnlySparkplugDevicesAndNonEmptyImeis) {
  LogCapture logs;
  Device d = BaseDevice();
  d.protocol = "lwm2m";
  d.rawProperties = R"({"data":{"connectedDevices":[{"imei":{"value":"1"}}]}})";
  EXPECT_TRUE(GetConnectedDevicesByIMEI(d).empty());
  d.protocol = "sparkplugb";
  d.rawProperties =
      R"({"data":{"connectedDevices":{"k1":{"imei":{"value":"1"}},"k2":{"imei":{"value":""}}}}})";
  EXPECT_EQ(GetConnectedDevicesByIMEI(d), std::vector<std::string>{"1"});
  const std::string fields =
      " deviceID=aaaaaaaa-0000-4000-8000-000000000001 package=model "
      "projectID=bbbbbbbb-0000-4000-8000-000000000001";
  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{
          "level=warning msg=\"Device type is not sparkplugb, GetConnectedDevices not supported\"" + fields,
          "level=debug msg=\"look up connection uuid: [k1], value: [1]\"" + fields,
          "level=debug msg=\"look up connection uuid: [k2], value: []\"" + fields}));
}

TEST(TimeWithNA, JsonForms) {
  EXPECT_EQ((TimeWithNA{*Time::ParseRfc3339("2024-01-02T03:04:05.6Z"), true}).MarshalJSON(),
            "\"2024-01-02T03:04:05.6Z\"");
  // With valid false the stored time is ignored.
  EXPECT_EQ((TimeWithNA{*Time::ParseRfc3339("2024-01-02T03:04:05.6Z"), false}).MarshalJSON(), "\"N/A\"");
  struct Case {
    std::string data;
    bool ok, valid;
    std::string time;
  } cases[] = {
      {R"("2024-01-02T03:04:05+01:00")", true, true, "2024-01-02T03:04:05+01:00"},
      {R"("N/A")", true, false, ""},
      {"null", true, false, ""},  // no time is not a valid zero time
      {R"("yesterday")", false, false, ""},
      {"12", false, false, ""},
      {"", false, false, ""},
      {R"("2024-01-02 03:04:05Z")", false, false, ""},
  };
  for (const auto& c : cases) {
    // Starting from valid true shows that null, "N/A" and the failing inputs all reset the flag.
    TimeWithNA t{Time(), true};
    auto r = t.UnmarshalJSON(c.data);
    EXPECT_EQ(r.has_value(), c.ok) << c.data;
    if (!r) {
      EXPECT_EQ(r.error().message, "invalid time data");
    }
    EXPECT_EQ(t.valid, c.valid) << c.data;
    if (c.valid) {
      EXPECT_EQ(t.time.Rfc3339(), c.time);
    }
    // Writing the value back gives the input again for a valid time, offset included, and "N/A"
    // otherwise.
    EXPECT_EQ(t.MarshalJSON(), c.valid ? "\"" + c.time + "\"" : "\"N/A\"") << c.data;
  }
}

}  // namespace
}  // namespace ownerset::model
