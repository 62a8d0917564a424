// JNI natives of the SNMP settings, with the host's SNMPAgent and
// SNMPAgent_G2 objects.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "plugins/platform/crypto.hpp"
#include "plugins/tessvo/jni_support.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/snmp.hpp"
#include "plugins/tessvo/snmp_exports.hpp"

using namespace plugins::tessvo;
using namespace plugins::tessvo::jni;

namespace {

// FindClass wants slashes between the package parts. These names are needed only by the getters,
// which create the object; the setters take the class from the object they are given.
constexpr char kAgentClass[] = "com/zorv/rambeth/pelq/cmd/datas/SNMPAgent";
constexpr char kAgentG2Class[] = "com/zorv/rambeth/pelq/cmd/datas/SNMPAgent_G2";
// Signatures shared by the method tables: a getter returning a String, the same with a boolean
// that picks one of a pair, and the two matching setters, where the boolean comes before the
// String.
constexpr char kText[] = "()Ljava/lang/String;";
constexpr char kTextOf[] = "(Z)Ljava/lang/String;";
constexpr char kSetText[] = "(Ljava/lang/String;)V";
constexpr char kSetTextOf[] = "(ZLjava/lang/String;)V";

// One row of a method table: name and signature are written in the table, and Lookup fills in the
// id. The natives refer to rows by index, so reordering a table means renumbering the calls that
// use it.
struct Method {
  const char* name;
  const char* signature;
  jmethodID id = nullptr;
};

// Looks every method up on the class; false when one is missing (its
// exception cleared).
template <std::size_t N>
bool Lookup(JNIEnv* env, jclass cls, Method (&methods)[N]) {
  // Rows after the first missing one keep a null id, so the ids may be used only when the result
  // is true.
  for (Method& m : methods) {
    m.id = env->GetMethodID(cls, m.name, m.signature);
    if (!m.id) {
      env->ExceptionClear();
      return false;
    }
  }
  return true;
}

// A class of the host found by name, or null with the exception cleared.
jclass HostClass(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  if (!cls) env->ExceptionClear();
  return cls;
}

// The Java calls of one native, stopping at the first that throws: the
// exception stays pending for the host and no further call is made.
class Calls {
 public:
  // Borrows env and the object, which must both outlive it. It must not be copied, as each copy
  // would delete the same references on destruction.
  Calls(JNIEnv* env, jobject object) : env_(env), object_(object) {}
  ~Calls() {
    // Strings from Text live until this point, so a JavaTexts built from them has to be destroyed
    // first. Declaring it after the Calls object ensures that.
    for (jobject r : refs_)
      if (r) env_->DeleteLocalRef(r);
  }
  // Once false it stays false, so a single check after a run of calls covers them all.
  bool ok() const { return ok_; }

  template <typename... Args>
  jint Int(jmethodID id, Args... args) {
    if (!ok_) return 0;
    jint v = env_->CallIntMethod(object_, id, args...);
    Check();
    // 0 is also a valid Java result, so the caller has to ask ok() before trusting it.
    return ok_ ? v : 0;
  }
  template <typename... Args>
  jstring Text(jmethodID id, Args... args) {
    if (!ok_) return nullptr;
    auto s = static_cast<jstring>(env_->CallObjectMethod(object_, id, args...));
    Check();
    if (s) refs_.push_back(s);
    // Null with ok() still true means that the Java getter itself returned null; only ok() tells
    // this from an exception.
    return ok_ ? s : nullptr;
  }
  template <typename... Args>
  void Void(jmethodID id, Args... args) {
    if (!ok_) return;
    env_->CallVoidMethod(object_, id, args...);
    Check();
  }
  // A String of the device's text handed to a setter (with the flag first
  // when the setter takes one), released at once.
  template <typename... Flag>
  void SetText(jmethodID id, const std::string& text, Flag... which) {
    if (!ok_) return;
    jstring s = Utf8String(env_, text);
    if (!s) {
      // A string that could not be made counts as a failed call, so the remaining setters are
      // skipped as they are after an exception.
      ok_ = false;
      return;
    }
    // With a flag the pack expands to (flag, s), fitting kSetTextOf; without one it is just (s),
    // fitting kSetText. The id must be of the matching kind.
    Void(id, which..., s);
    env_->DeleteLocalRef(s);
  }

 private:
  void Check() {
    if (env_->ExceptionCheck()) ok_ = false;
  }
  JNIEnv* env_;
  jobject object_;
  std::vector<jobject> refs_;
  bool ok_ = true;
};

// The text of a zeroed field of N bytes that may be full.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
  // The search for the terminator stops after N bytes, so a completely filled field yields N
  // characters and nothing beyond it is read.
  return std::string(field, strnlen(field, N));
}

}  // namespace

TESSVO_JNI(jint, dll_1setSNMP)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint enable,
 jstring community, jstring contact, jstring location) {
  Credentials c(env, ip, mac, user, password, {community, contact, location});
  if (!c.ok()) return -1;
  // The order is community, contact, location. The pointers belong to c, which stays alive through
  // the call.
  const char* texts[3] = {c.more(0), c.more(1), c.more(2)};
  bool ok = SetSnmpRecord(c.key(), c.user(), c.password(), enable, texts);
  if (!ok) Log("set SNMP error\n");
  return ok ? 0 : 1;
}

TESSVO_JNI(jint, dll_1getSNMP)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  std::uint8_t record[kSnmpRecordSize] = {};
  int rc = getSNMP(c.key(), c.user(), c.password(), record);
  if (rc != 0) Log("get snmp agent error\n");
  std::string texts[3];
  for (int k = 0; k < 3; ++k) {
    const char* field = reinterpret_cast<const char*>(record + kSnmpTextAt[k]);
    // Each text sits at its own offset in a field of fixed width; one that fills the field has no
    // terminator, so the width bounds the length.
    texts[k].assign(field, strnlen(field, kSnmpTextSize));
  }
  // Taken before the wipe below, as the texts were; afterwards the record holds nothing to read.
  const jint enabled = record[0];
  plugins::platform::Wipe(record, sizeof record);
  jbyteArray a = Bytes(env, texts[0]);
  // Each array depends on the one before it, so after a failure the rest stay null and the
  // callback is skipped.
  jbyteArray b = a ? Bytes(env, texts[1]) : nullptr;
  jbyteArray d = b ? Bytes(env, texts[2]) : nullptr;
  bool called = d && CallBack(env, self, "getSNMP_callback", "(I[B[B[B)V", enabled, a, b, d);
  for (jbyteArray r : {d, b, a})
    if (r) env->DeleteLocalRef(r);
  // The Java arrays hold their own copies, so the local text can be overwritten once the callback
  // is done.
  plugins::platform::Wipe(texts[0].data(), texts[0].size());
  if (!called) return -1;
  return rc != 0 ? 1 : 0;
}

// A non-zero keep reads just the version from the object and passes true to SetSnmpAgentRecord;
// zero reads every field and passes false. In both cases -1 covers unreadable arguments and Java
// exceptions, and 1 a failed write.
TESSVO_JNI(jint, dll_1setSNMPAgent)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jobject object, jint keep) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok() || !object) return -1;
  Method m[] = {{"getVersion", "()I"},   {"getCommunity", kTextOf}, {"getContact", kText},
                {"getLocation", kText},  {"getUsername", kTextOf},  {"getPassword", kTextOf},
                {"getPrivacy", kTextOf}, {"getAuthMode", "(Z)I"},   {"getPrivMode", "(Z)I"}};
  // Taking the class from the object also accepts a subclass of the host's agent type, provided
  // the nine methods are found.
  jclass cls = env->GetObjectClass(object);
  bool found = cls && Lookup(env, cls, m);
  if (cls) env->DeleteLocalRef(cls);
  if (!found) return -1;
  Calls calls(env, object);
  SnmpAgentFields f;
  // Only the low 16 bits are kept, so 65537 would become 1.
  f.version = static_cast<std::uint16_t>(calls.Int(m[0].id));
  int rc = -1;
  if (keep != 0) {
    if (calls.ok()) rc = SetSnmpAgentRecord(c.key(), c.user(), c.password(), f, true);
  } else {
    // Elements of a braced list are evaluated from left to right, so the Java getters run in the
    // order written. When one throws, the later calls do nothing and give null.
    jstring s[8] = {calls.Text(m[1].id, JNI_TRUE), calls.Text(m[1].id, JNI_FALSE),
                    calls.Text(m[2].id),           calls.Text(m[3].id),
                    calls.Text(m[4].id, JNI_TRUE), calls.Text(m[4].id, JNI_FALSE),
                    calls.Text(m[5].id, JNI_TRUE), calls.Text(m[5].id, JNI_FALSE)};
    jstring privacy[2] = {calls.Text(m[6].id, JNI_TRUE), calls.Text(m[6].id, JNI_FALSE)};
    // Index 0 is the value the getter gives for true and index 1 the one for false, as in the text
    // pairs above.
    for (int k = 0; k < 2; ++k)
      f.auth_mode[k] = static_cast<std::uint8_t>(calls.Int(m[7].id, k == 0 ? JNI_TRUE : JNI_FALSE));
    for (int k = 0; k < 2; ++k)
      f.priv_mode[k] = static_cast<std::uint8_t>(calls.Int(m[8].id, k == 0 ? JNI_TRUE : JNI_FALSE));
    // Checked before the conversion because strings may not be read while an exception is pending.
    if (!calls.ok()) return -1;
    JavaTexts t(env, {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], privacy[0], privacy[1]});
    if (!t.ok()) return -1;
    f.community[0] = t[0];
    f.community[1] = t[1];
    f.contact = t[2];
    f.location = t[3];
    f.user[0] = t[4];
    f.user[1] = t[5];
    f.password[0] = t[6];
    f.password[1] = t[7];
    f.privacy[0] = t[8];
    f.privacy[1] = t[9];
    // Sent inside this block while t, which holds the texts assigned above, is still alive.
    rc = SetSnmpAgentRecord(c.key(), c.user(), c.password(), f, false);
  }
  // Reached with a failure when getVersion threw on the keep path: nothing was written, and the
  // host gets -1 and its own exception rather than 1.
  if (!calls.ok()) return -1;
  if (rc != 0) Log("set SNMP agent error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jobject, dll_1getSNMPAgent)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return nullptr;
  jclass cls = HostClass(env, kAgentClass);
  if (!cls) return nullptr;
  jobject object = env->AllocObject(cls);
  Method m[] = {{"setVersion", "(I)V"},     {"setCommunity", kSetTextOf}, {"setContact", kSetText},
                {"setLocation", kSetText},  {"setUsername", kSetTextOf},  {"setPassword", kSetTextOf},
                {"setPrivacy", kSetTextOf}, {"setAuthMode", "(ZI)V"},     {"setPrivMode", "(ZI)V"}};
  // The lookup needs a live object only because filling it is the next step; a failed allocation
  // skips it, and the exception it left is cleared below.
  bool found = object && Lookup(env, cls, m);
  env->DeleteLocalRef(cls);
  if (!found) {
    env->ExceptionClear();
    if (object) env->DeleteLocalRef(object);
    return nullptr;
  }
  std::uint8_t record[agent::kSize] = {};
  if (getSNMPAgent(c.key(), c.user(), c.password(), record) != 0) {
    Log("get snmp agent error\n");
    // A failed read may have written part of the record, so it is zeroed again and the setters see
    // no half-filled data. The host still gets an object, not null.
    std::memset(record, 0, sizeof record);
  }
  {
    // If a setter throws, the remaining ones are skipped, but the block still ends normally and
    // the record is wiped before the exception reaches the host.
    Calls calls(env, object);
    calls.Void(m[0].id, static_cast<jint>(agent::Version(record)));
    calls.SetText(m[1].id, agent::Text(record, agent::kCommunity[0]), JNI_TRUE);
    calls.SetText(m[1].id, agent::Text(record, agent::kCommunity[1]), JNI_FALSE);
    calls.SetText(m[2].id, agent::Text(record, agent::kContact));
    calls.SetText(m[3].id, agent::Text(record, agent::kLocation));
    calls.SetText(m[4].id, agent::Text(record, agent::kUser[0]), JNI_TRUE);
    calls.SetText(m[4].id, agent::Text(record, agent::kUser[1]), JNI_FALSE);
    calls.SetText(m[5].id, agent::Text(record, agent::kPassword[0]), JNI_TRUE);
    calls.SetText(m[5].id, agent::Text(record, agent::kPassword[1]), JNI_FALSE);
    calls.SetText(m[6].id, agent::Text(record, agent::kPrivacy[0]), JNI_TRUE);
    calls.SetText(m[6].id, agent::Text(record, agent::kPrivacy[1]), JNI_FALSE);
    // The modes are single bytes of the record, widened to jint for the setter.
    calls.Void(m[7].id, JNI_TRUE, static_cast<jint>(record[agent::kAuthMode[0]]));
    calls.Void(m[7].id, JNI_FALSE, static_cast<jint>(record[agent::kAuthMode[1]]));
    calls.Void(m[8].id, JNI_TRUE, static_cast<jint>(record[agent::kPrivMode[0]]));
    calls.Void(m[8].id, JNI_FALSE, static_cast<jint>(record[agent::kPrivMode[1]]));
  }
  // Runs after the last setter, since every call above reads from the record.
  plugins::platform::Wipe(record, sizeof record);
  return object;
}

TESSVO_JNI(jint, dll_1setSNMPAgent_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jobject object) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok() || !object) return -1;
  // The row numbers are used below as m[0] to m[12]. The table in dll_getSNMPAgent_G2 has a
  // different order, with the community at row 3 instead of 1, so indexes cannot be carried over.
  Method m[] = {{"getVersion", "()I"},          {"getCommunity", kTextOf}, {"getContact", kText},
                {"getLocation", kText},         {"getAccountName", kText}, {"getAuthority", "()I"},
                {"getEnAccountAuth", "()I"},    {"getAuthType", "()I"},    {"getAuthPassword", kText},
                {"getEnAccountPrivacy", "()I"}, {"getPrivacyType", "()I"}, {"getPrivacyPassword", kText},
                {"getV3MinPwdLength", "()I"}};
  jclass cls = env->GetObjectClass(object);
  bool found = cls && Lookup(env, cls, m);
  if (cls) env->DeleteLocalRef(cls);
  if (!found) return -1;
  Calls calls(env, object);
  SnmpAgentG2 in;
  in.version = calls.Int(m[0].id);
  // true asks for the read community and false for the write community; the getter native uses the
  // same convention.
  jstring read_community = calls.Text(m[1].id, JNI_TRUE);
  jstring write_community = calls.Text(m[1].id, JNI_FALSE);
  jstring contact = calls.Text(m[2].id);
  jstring location = calls.Text(m[3].id);
  jstring account = calls.Text(m[4].id);
  in.authority = calls.Int(m[5].id);
  in.auth_enabled = calls.Int(m[6].id);
  in.auth_type = calls.Int(m[7].id);
  jstring auth_password = calls.Text(m[8].id);
  in.privacy_enabled = calls.Int(m[9].id);
  in.privacy_type = calls.Int(m[10].id);
  jstring privacy_password = calls.Text(m[11].id);
  in.min_password_length = calls.Int(m[12].id);
  // One check covers all the getters above, since values read after an exception are just 0 or
  // null.
  if (!calls.ok()) return -1;
  JavaTexts t(env,
              {read_community, write_community, contact, location, account, auth_password, privacy_password});
  if (!t.ok()) return -1;
  // Stays -1 when FillSnmpAgentG2 refuses the texts, so setSNMPAgent_G2 is not called and the host
  // gets 1.
  int rc = -1;
  // The arguments do not follow the order of t: contact and location come first, then the two
  // communities, the account and the two passwords.
  if (FillSnmpAgentG2(in, t[2], t[3], t[0], t[1], t[4], t[5], t[6])) {
    // Logged only after the fill, because contact, location and account are read from the filled
    // structure. The communities and passwords are left out of the line.
    Log("snmp agent: version=%d, contact=%s, location=%s, account=%s, authority=%d, auth=%d\n", in.version,
        in.contact, in.location, in.account, in.authority, in.auth_enabled);
    rc = setSNMPAgent_G2(c.key(), c.user(), c.password(), in);
  }
  if (rc != 0) Log("setSNMPAgentG2 error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jobject, dll_1getSNMPAgent_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return nullptr;
  jclass cls = HostClass(env, kAgentG2Class);
  if (!cls) return nullptr;
  jobject object = env->AllocObject(cls);
  Method m[] = {
      {"setVersion", "(I)V"},          {"setContact", kSetText},     {"setLocation", kSetText},
      {"setCommunity", kSetTextOf},    {"setAccountName", kSetText}, {"setAuthority", "(I)V"},
      {"setEnAccountAuth", "(I)V"},    {"setAuthType", "(I)V"},      {"setAuthPassword", kSetText},
      {"setEnAccountPrivacy", "(I)V"}, {"setPrivacyType", "(I)V"},   {"setPrivacyPassword", kSetText},
      {"setV3MinPwdLength", "(I)V"}};
  // A failed allocation short-circuits the lookup, so no method is searched for while its
  // exception is pending.
  bool found = object && Lookup(env, cls, m);
  env->DeleteLocalRef(cls);
  if (!found) {
    env->ExceptionClear();
    if (object) env->DeleteLocalRef(object);
    return nullptr;
  }
  SnmpAgentG2 out;
  // A failed read is only logged; the setters then run with what out holds, and the host receives
  // an object rather than null.
  if (getSNMPAgent_G2(c.key(), c.user(), c.password(), out) != 0) Log("getSNMPAgentG2 error\n");
  {
    Calls calls(env, object);
    calls.Void(m[0].id, static_cast<jint>(out.version));
    // Field copies each fixed array into a string of its own, bounded by the size of the array,
    // before SetText turns it into a Java String.
    calls.SetText(m[1].id, Field(out.contact));
    calls.SetText(m[2].id, Field(out.location));
    calls.SetText(m[3].id, Field(out.read_community), JNI_TRUE);
    calls.SetText(m[3].id, Field(out.write_community), JNI_FALSE);
    calls.SetText(m[4].id, Field(out.account));
    calls.Void(m[5].id, static_cast<jint>(out.authority));
    calls.Void(m[6].id, static_cast<jint>(out.auth_enabled));
    calls.Void(m[7].id, static_cast<jint>(out.auth_type));
    calls.SetText(m[8].id, Field(out.auth_password));
    calls.Void(m[9].id, static_cast<jint>(out.privacy_enabled));
    calls.Void(m[10].id, static_cast<jint>(out.privacy_type));
    calls.SetText(m[11].id, Field(out.privacy_password));
    calls.Void(m[12].id, static_cast<jint>(out.min_password_length));
  }
  return object;
}
