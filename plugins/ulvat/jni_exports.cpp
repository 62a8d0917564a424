// The JNI natives of com.zorv.rambeth.ulvat.cmd.Ulvat: the same operations as
// the plain exports, texts copied into fields of fixed size, results handed
// to callback methods of the calling object on the calling thread. Nothing
// of the Java VM is kept between calls.
#include <jni.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/platform/jni_text.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/access.hpp"
#include "plugins/ulvat/exports.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/search.hpp"
#include "plugins/ulvat/state.hpp"
#include "plugins/ulvat/snmp_agent.hpp"
#include "plugins/ulvat/syslog.hpp"
#include "plugins/ulvat/system.hpp"

// JNI writes an underscore of a Java name as "_1", so dll_1initialize here is the Java method
// dll_initialize. The name, and the parameter types after it, must match the Java declaration,
// because the VM finds the function by its symbol.
#define ULVAT_JNI(type, name) \
  extern "C" PLUGINS_EXPORT JNIEXPORT type JNICALL Java_com_zorv_rambeth_ulvat_cmd_Ulvat_##name

using namespace plugins::ulvat;
using plugins::platform::JniText;

namespace {

// Field capacities of the copied texts.
constexpr std::size_t kMacField = 15, kIpField = 15, kUserField = 32, kPasswordField = 16, kPathField = 1023,
                      kMessageField = 256;

// A Java string copied into a field of `capacity` characters (cut), or
// nothing for a null string.
class Arg {
 public:
  Arg(JNIEnv* env, jstring s, std::size_t capacity) {
    JniText t(env, s);
    if (t) text_ = std::string(t.get()).substr(0, capacity);
  }
  // The pointer belongs to this object, so the Arg must outlive every use of it. An empty Java
  // string gives "" and not null, which lets the callers tell the two apart.
  const char* get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

// Delivers texts to a "([B)V" method of the calling object, as byte arrays
// without a terminator; a missing method receives nothing.
class Callback {
 public:
  // The environment and the object reference are borrowed from the running native call, so a
  // Callback must stay on that call's stack and thread. It must not be stored for later.
  Callback(JNIEnv* env, jobject self, const char* name) : env_(env), self_(self) {
    jclass cls = env->GetObjectClass(self);
    method_ = cls ? env->GetMethodID(cls, name, "([B)V") : nullptr;
    // A failed lookup leaves a NoSuchMethodError pending. It has to be cleared, since most JNI
    // functions may not be called while an exception is pending.
    if (!method_ && env->ExceptionCheck()) env->ExceptionClear();
    if (cls) env->DeleteLocalRef(cls);
  }
  void operator()(const std::string& text) const {
    if (!method_) return;
    jbyteArray array = env_->NewByteArray(static_cast<jsize>(text.size()));
    // A null array means that an exception is pending; it is cleared and this one text is dropped,
    // so that the operation can go on with the next.
    if (!array) {
      env_->ExceptionClear();
      return;
    }
    env_->SetByteArrayRegion(array, 0, static_cast<jsize>(text.size()), reinterpret_cast<const jbyte*>(text.data()));
    env_->CallVoidMethod(self_, method_, array);
    // An exception thrown by the Java method ends here. It does not reach the Java caller and does
    // not stop the operation that is delivering.
    if (env_->ExceptionCheck()) env_->ExceptionClear();
    // Local references otherwise last until the native method returns, and a search may deliver
    // many texts within one call.
    env_->DeleteLocalRef(array);
  }

 private:
  JNIEnv* env_;
  jobject self_;
  jmethodID method_ = nullptr;
};

// Calls a method of the calling object that takes one byte array per text
// (no terminator); a missing method receives nothing.
void CallWithArrays(JNIEnv* env, jobject self, const char* name, const char* signature,
                    std::initializer_list<const std::string*> texts) {
  // The signature must name one byte array for each text, as CallVoidMethodA takes the values
  // without checking their number or types. The method is looked up on every call and nothing is
  // kept.
  jclass cls = env->GetObjectClass(self);
  jmethodID method = cls ? env->GetMethodID(cls, name, signature) : nullptr;
  if (cls) env->DeleteLocalRef(cls);
  if (!method) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return;
  }
  std::vector<jvalue> args;
  for (const std::string* text : texts) {
    // The zeroed value is a null reference, so a null text pointer arrives in Java as a null
    // array, whereas an empty text arrives as an array of length 0.
    jvalue v{};
    if (text != nullptr) {
      jbyteArray array = env->NewByteArray(static_cast<jsize>(text->size()));
      if (!array) {
        env->ExceptionClear();
        // Stopping here leaves fewer values than texts. The size check below then skips the Java
        // call, and the arrays already made are still released.
        break;
      }
      env->SetByteArrayRegion(array, 0, static_cast<jsize>(text->size()),
                              reinterpret_cast<const jbyte*>(text->data()));
      v.l = array;
    }
    args.push_back(v);
  }
  if (args.size() == texts.size()) {
    env->CallVoidMethodA(self, method, args.data());
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  for (const jvalue& v : args) {
    if (v.l) env->DeleteLocalRef(v.l);
  }
}

// Stops at the first text that check_text_arg refuses, so the order in a caller's list decides
// which argument is examined last. Callers return -1 before any device is looked up.
bool Missing(std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    if (check_text_arg(t) != 0) return true;
  }
  return false;
}

}  // namespace

ULVAT_JNI(jint, dll_1initialize)(JNIEnv*, jobject) { return initialize_plugin(); }

ULVAT_JNI(jstring, dll_1getVersion)(JNIEnv* env, jobject) {
  ensure_context();
  return env->NewStringUTF("2.0");
}

ULVAT_JNI(jobjectArray, dll_1getSupportedSeriesList)(JNIEnv* env, jobject) {
  ensure_context();
  auto table = ModelTable();
  jclass string_class = env->FindClass("java/lang/String");
  if (!string_class) return nullptr;
  // The array starts with null elements. The class reference can be dropped right away because the
  // array no longer needs it.
  jobjectArray names = env->NewObjectArray(static_cast<jsize>(table.size()), string_class, nullptr);
  env->DeleteLocalRef(string_class);
  if (!names) return nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    jstring name = env->NewStringUTF(table[i].name);
    // A failed NewStringUTF leaves an exception pending, and Java sees that exception rather than
    // the partly filled array.
    if (!name) return names;
    env->SetObjectArrayElement(names, static_cast<jsize>(i), name);
    // Released in each round, so the number of live references does not grow with the model table.
    env->DeleteLocalRef(name);
  }
  return names;
}

// The plain form is asked for, so an unlisted secure model with "RK" in its name gives 8 here and
// not 9.
ULVAT_JNI(jint, dll_1get_1isDeviceSupportWizard)(JNIEnv* env, jobject, jstring, jstring mac) {
  Arg m(env, mac, kMacField);
  return WizardLevel(m.get(), false);
}

ULVAT_JNI(jint, dll_1reset_1device_1list)(JNIEnv*, jobject) {
  ensure_context();
  ResetLists();
  return 0;
}

// The result is 0 whether or not an entry was removed; Java does not learn which.
ULVAT_JNI(jint, dll_1reset_1device_1list_1by_1mac)(JNIEnv* env, jobject, jstring mac) {
  Arg m(env, mac, kMacField);
  ensure_context();
  RemoveByMac(m.get());
  return 0;
}

// The texts reach Java while this call is still running, so the Java method is entered on the
// thread that started the search, before the result is returned.
ULVAT_JNI(jint, dll_1search_1device)(JNIEnv* env, jobject self, jint timeout) {
  Callback deliver(env, self, "bcast_search_callback");
  return BroadcastSearch(timeout, [&](const std::string& text) { deliver(text); });
}

// Both ends of the range are passed on without a null check here. The callback name is shared with
// the list search below, so Java cannot tell from the method which search found a device.
ULVAT_JNI(jint, dll_1unicast_1search)(JNIEnv* env, jobject self, jstring start, jstring end, jint retry,
                                      jint timeout) {
  Callback deliver(env, self, "unicast_search_callback");
  Arg s(env, start, kIpField), e(env, end, kIpField);
  return RangeSearch(s.get(), e.get(), retry, timeout, false, [&](const std::string& text) { deliver(text); });
}

ULVAT_JNI(jint, dll_1unicast_1search_1list)(JNIEnv* env, jobject self, jobjectArray ips, jint retry, jint timeout) {
  Callback deliver(env, self, "unicast_search_callback");
  std::vector<std::string> texts;
  jsize count = ips ? env->GetArrayLength(ips) : 0;
  // Addresses beyond the limit are ignored without an error, and a null array counts as an empty
  // list.
  count = std::min<jsize>(count, static_cast<jsize>(kAddressListLimit));
  for (jsize i = 0; i < count; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(ips, i));
    Arg text(env, element, kIpField);
    // A null element becomes an empty text instead of being left out, so every element that was
    // counted keeps its place.
    texts.emplace_back(text.get() ? text.get() : "");
    if (element) env->DeleteLocalRef(element);
  }
  std::vector<const char*> pointers;
  // The pointers are taken only when the vector is complete: growing it can move the strings, and
  // pointers collected in the first loop would then no longer be valid.
  for (const auto& t : texts) pointers.push_back(t.c_str());
  return ListSearch(pointers.data(), static_cast<int>(pointers.size()), retry, timeout, false,
                    [&](const std::string& text) { deliver(text); });
}

// The address buffer is null because Java gets the address only as part of the delivered text. The
// same Java method also serves the two functions below, whose texts are laid out differently.
ULVAT_JNI(jint, dll_1get_1device_1info)(JNIEnv* env, jobject self, jstring, jstring mac, jstring, jstring user,
                                        jstring password) {
  Callback deliver(env, self, "get_info_callback");
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  return GetDeviceInfo(nullptr, m.get(), u.get(), p.get(), [&](const std::string& text) { deliver(text); });
}

// Java receives the short text, which ends with the flag and has no MAC address or firmware part.
ULVAT_JNI(jint, dll_1set_1arp_1table)(JNIEnv* env, jobject self, jstring, jstring mac, jstring, jstring user,
                                      jstring password) {
  Callback deliver(env, self, "get_info_callback");
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  return SetArpTable(nullptr, m.get(), u.get(), p.get(), [&](const std::string& text) { deliver(text); });
}

// The text has the nine labelled lines followed by four parts joined with colons for a secure
// device, and the nine lines alone for a legacy one.
ULVAT_JNI(jint, dll_1device_1get_1info)(JNIEnv* env, jobject self, jstring, jstring mac, jstring, jstring,
                                        jstring user, jstring password) {
  Callback deliver(env, self, "get_info_callback");
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  return DeviceGetInfo(m.get(), u.get(), p.get(), false, [&](const std::string& text) { deliver(text); });
}

ULVAT_JNI(jint, dll_1delete_1arp_1table)(JNIEnv*, jobject, jstring) { return 0; }

ULVAT_JNI(jint, dll_1modify_1network)(JNIEnv* env, jobject, jstring, jstring mac, jstring user, jstring password,
                                      jint mode, jstring new_ip, jstring netmask, jstring gateway, jstring dns1,
                                      jstring dns2, jint timeout) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  Arg ip(env, new_ip, kIpField), nm(env, netmask, kIpField), gw(env, gateway, kIpField), d1(env, dns1, kIpField),
      d2(env, dns2, kIpField);
  // The user is not among the required texts. A missing one is refused later by the legacy login
  // but sent as an empty name by the secure login.
  if (Missing({m.get(), p.get(), ip.get(), nm.get(), gw.get(), d1.get(), d2.get()})) return -1;
  if (check_timeout_arg(timeout) != 0) return -1;
  // The cast folds both limits into one comparison: -1 becomes 4294967295, which is above 2, so
  // only 0, 1 and 2 pass.
  if (static_cast<unsigned>(mode) > 2) {
    SetLastError("Over range");
    return -1;
  }
  // Only the IPv4 fields are filled in; the LAN choice and the IPv6 fields keep the defaults of
  // NetworkChange. The Arg objects above stay alive until ModifyNetwork has returned, so the texts
  // are valid throughout.
  NetworkChange c;
  c.mode = static_cast<std::uint32_t>(mode);
  c.ip = ip.get();
  c.netmask = nm.get();
  c.gateway = gw.get();
  c.dns1 = d1.get();
  c.dns2 = d2.get();
  return ModifyNetwork(m.get(), u.get(), p.get(), c);
}

// All six texts must be given. Both the old and the new password are cut to 16 characters, the
// same length as the login password, so a longer new password is set in its cut form and still
// matches when it is typed in full here.
ULVAT_JNI(jint, dll_1change_1password)(JNIEnv* env, jobject, jstring, jstring mac, jstring, jstring, jstring user,
                                       jstring password, jstring account, jstring old_password,
                                       jstring new_password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      a(env, account, kUserField), o(env, old_password, kPasswordField), n(env, new_password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get(), a.get(), o.get(), n.get()})) return -1;
  return ChangePassword(m.get(), u.get(), p.get(), a.get(), o.get(), n.get(), true);
}

// The address may be null and is passed on as it is, as only the MAC address, user and password
// are required.
ULVAT_JNI(jint, dll_1verify_1password)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring, jstring user,
                                       jstring password) {
  Arg i(env, ip, kIpField), m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  int result = VerifyPassword(i.get(), m.get(), u.get(), p.get(), false);
  debug_print("iRet = %d", result);
  return result;
}

// The address and the timeout are checked but not passed on: the device is found by its MAC
// address. Leaving out the address still gives -1. The user may be null at this point.
ULVAT_JNI(jint, dll_1config_1export)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring, jstring user,
                                     jstring password, jstring path, jint timeout) {
  Arg i(env, ip, kIpField), m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      f(env, path, kPathField);
  if (Missing({i.get(), m.get(), p.get(), f.get()}) || check_timeout_arg(timeout) != 0) return -1;
  return ConfigExport(m.get(), u.get(), p.get(), f.get());
}

// Takes the same arguments under the same checks as the plain export and differs only in the
// operation it starts.
ULVAT_JNI(jint, dll_1config_1export_1gsd)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring, jstring user,
                                          jstring password, jstring path, jint timeout) {
  Arg i(env, ip, kIpField), m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      f(env, path, kPathField);
  if (Missing({i.get(), m.get(), p.get(), f.get()}) || check_timeout_arg(timeout) != 0) return -1;
  return ConfigExportGsd(m.get(), u.get(), p.get(), f.get());
}

// The path is cut at 1023 characters like the export's, so a longer one would name another file.
ULVAT_JNI(jint, dll_1config_1import)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring, jstring, jstring user,
                                     jstring password, jstring path, jint timeout) {
  Arg i(env, ip, kIpField), m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      f(env, path, kPathField);
  if (Missing({i.get(), m.get(), p.get(), f.get()}) || check_timeout_arg(timeout) != 0) return -1;
  // The Java side always asks a secure device to take the file's network
  // settings.
  return ConfigImport(m.get(), u.get(), p.get(), f.get(), 1, false);
}

ULVAT_JNI(jint, dll_1copy_1config)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring, jstring user,
                                   jstring password, jint lan, jstring new_ip, jstring t1, jstring t2, jstring t3,
                                   jstring t4, jstring path, jint timeout) {
  Arg i(env, ip, kIpField), m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      n(env, new_ip, kIpField), a(env, t1, kIpField), b(env, t2, kIpField), c(env, t3, kIpField),
      d(env, t4, kIpField), f(env, path, kPathField);
  // Two calls keep the lists readable; the second runs only when the first finds nothing missing.
  // All four of t1 to t4 must be given, although CopyConfig below receives only the new address
  // and the path.
  if (Missing({f.get(), i.get(), m.get(), p.get()}) || Missing({n.get(), a.get(), b.get(), c.get(), d.get()})) {
    return -1;
  }
  if (check_timeout_arg(timeout) != 0) return -1;
  // As with the mode of dll_modify_network, the unsigned comparison refuses negative numbers
  // together with those above 2.
  if (static_cast<unsigned>(lan) > 2) {
    SetLastError("Over range");
    return -1;
  }
  return CopyConfig(m.get(), u.get(), p.get(), n.get(), f.get());
}

// Nothing about the file is examined here beyond the presence of its path; the operation receives
// the path and decides.
ULVAT_JNI(jint, dll_1firmware_1upgrade)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring, jstring user,
                                        jstring password, jstring path, jint timeout) {
  Arg i(env, ip, kIpField), m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      f(env, path, kPathField);
  if (Missing({i.get(), m.get(), p.get(), f.get()}) || check_timeout_arg(timeout) != 0) return -1;
  return FirmwareUpgrade(m.get(), u.get(), p.get(), f.get());
}

// No argument is checked here, so a null MAC address, user or password goes straight to the
// operation. The null first argument is the address buffer that Java does not use.
ULVAT_JNI(jint, dll_1get_1system_1setting)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user,
                                           jstring password) {
  Callback deliver(env, self, "get_system_setting_callback");
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  return GetSystemSetting(nullptr, m.get(), u.get(), p.get(), false, [&](const std::string& text) { deliver(text); });
}

ULVAT_JNI(jint, dll_1set_1system_1setting)(JNIEnv* env, jobject, jstring, jstring mac, jstring name,
                                           jstring contact, jstring location, jstring description, jstring user,
                                           jstring password, jint name_flag, jint contact_flag, jint location_flag,
                                           jint description_flag) {
  // The name may have 49 characters and the other three texts 55 each; anything longer is cut
  // before the operation sees it.
  Arg m(env, mac, kMacField), n(env, name, 49), c(env, contact, 55), l(env, location, 55), d(env, description, 55),
      u(env, user, kUserField), p(env, password, kPasswordField);
  SystemTexts t;
  // A null text becomes an empty one, so the text alone does not show whether Java gave a value.
  // The flag beside each text is passed on unchanged for that reason.
  t.name = n.get() ? n.get() : "";
  t.contact = c.get() ? c.get() : "";
  t.location = l.get() ? l.get() : "";
  t.description = d.get() ? d.get() : "";
  t.name_flag = name_flag;
  t.contact_flag = contact_flag;
  t.location_flag = location_flag;
  t.description_flag = description_flag;
  return SetSystemSetting(m.get(), nullptr, t, u.get(), p.get(), false);
}

ULVAT_JNI(jint, dll_1set_1time)(JNIEnv* env, jobject, jstring, jstring mac, jstring time, jstring user,
                                jstring password) {
  Arg m(env, mac, kMacField), t(env, time, 49), u(env, user, kUserField), p(env, password, kPasswordField);
  // Only the MAC address and the time are required; user and password may be null and are passed
  // on that way.
  if (Missing({m.get(), t.get()})) return -1;
  return SetTime(m.get(), t.get(), u.get(), p.get());
}

// The last two strings are accepted but not used: the time is read by MAC address alone, and it
// comes back through the result instead of a callback.
ULVAT_JNI(jint, dll_1get_1time)(JNIEnv* env, jobject, jstring, jstring mac, jstring, jstring) {
  Arg m(env, mac, kMacField);
  return GetTime(m.get());
}

// The arguments go on unchecked, and the last value is fixed at 0, so Java has no way to choose
// another.
ULVAT_JNI(jint, dll_1set_1default)(JNIEnv* env, jobject, jstring, jstring mac, jstring user, jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  return SetDefault(m.get(), u.get(), p.get(), 0);
}

// The debug line is written before the arguments are converted, so it appears even for a call that
// then fails.
ULVAT_JNI(jint, dll_1reboot)(JNIEnv* env, jobject, jstring, jstring mac, jstring user, jstring password) {
  debug_print("reboot");
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  return Reboot(m.get(), u.get(), p.get());
}

ULVAT_JNI(jint, dll_1set_1accessibleIP)(JNIEnv* env, jobject, jstring, jstring mac, jstring user, jstring password,
                                        jint enable, jint extended, jstring enables, jstring addresses,
                                        jstring netmasks) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      on(env, enables, kAccessTextLimit), at(env, addresses, kAccessTextLimit), mask(env, netmasks, kAccessTextLimit);
  // The three lists are left out of this check. A null list reaches SetAccessibleIp as null, which
  // it can tell from an empty one.
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  return SetAccessibleIp(m.get(), u.get(), p.get(), enable, extended, on.get(), at.get(), mask.get());
}

ULVAT_JNI(jint, dll_1get_1accessibleIP)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user,
                                        jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  // The lambda may capture the environment and the object by reference because it runs before this
  // function returns. The five texts belong to the operation and are copied into Java arrays
  // during the call.
  return GetAccessibleIp(m.get(), u.get(), p.get(), [&](const AccessTexts& t) {
    CallWithArrays(env, self, "get_accessibleIP_callback", "([B[B[B[B[B)V",
                   {&t.list, &t.extended, &t.states, &t.addresses, &t.netmasks});
  });
}

// Each message is cut to 256 characters. An empty message passes as a value, whereas a null one
// makes the call fail, so Java must send "" to clear a message.
ULVAT_JNI(jint, dll_1set_1notification_1setting)(JNIEnv* env, jobject, jstring, jstring mac, jstring user,
                                                 jstring password, jstring login, jstring failure) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      first(env, login, kMessageField), second(env, failure, kMessageField);
  if (Missing({m.get(), u.get(), p.get(), first.get(), second.get()})) return -1;
  return SetNotification(m.get(), u.get(), p.get(), first.get(), second.get());
}

ULVAT_JNI(jint, dll_1get_1notification_1setting)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user,
                                                 jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  return GetNotification(m.get(), u.get(), p.get(), [&](const char* login, const char* failure) {
    // CallWithArrays needs std::string objects for their lengths, so the two plain texts are
    // copied first and stay alive during the call.
    const std::string first(login), second(failure);
    CallWithArrays(env, self, "get_notification_setting_callback", "([B[B)V", {&first, &second});
  });
}

ULVAT_JNI(jint, dll_1set_1account_1lockout_1setting)(JNIEnv* env, jobject, jstring, jstring mac, jstring user,
                                                     jstring password, jint enable, jint max_retries,
                                                     jint lockout_time, jint reset_counter, jint reset_period) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  // The braces fill the values by position. All five have the same type, so the compiler would not
  // notice two that were swapped.
  return SetAccountLockout(m.get(), u.get(), p.get(), {enable, max_retries, lockout_time, reset_counter, reset_period});
}

ULVAT_JNI(jint, dll_1get_1account_1lockout_1setting)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user,
                                                     jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  return GetAccountLockout(m.get(), u.get(), p.get(), [&](const std::vector<std::string>& t) {
    // Guards the fixed indexes below. With any other number of texts Java receives nothing, but
    // the result of the read is returned unchanged.
    if (t.size() != 5) return;
    CallWithArrays(env, self, "get_account_lockout_setting_callback", "([B[B[B[B[B)V",
                   {&t[0], &t[1], &t[2], &t[3], &t[4]});
  });
}

ULVAT_JNI(jint, dll_1set_1password_1policy_1setting)(JNIEnv* env, jobject, jstring, jstring mac, jstring user,
                                                     jstring password, jint p1, jint p2, jint p3, jint p4, jint p5,
                                                     jint p6, jint p7) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  // The seven numbers keep the order of the Java parameters, and none is checked for its range
  // here.
  return SetPasswordPolicy(m.get(), u.get(), p.get(), {p1, p2, p3, p4, p5, p6, p7});
}

ULVAT_JNI(jint, dll_1get_1password_1policy_1setting)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user,
                                                     jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  return GetPasswordPolicy(m.get(), u.get(), p.get(), [&](const std::vector<std::string>& t) {
    // Seven texts must arrive, one for each array in the signature; a change in the number has to
    // be made in the operation, here and in the Java method together.
    if (t.size() != 7) return;
    CallWithArrays(env, self, "get_password_policy_setting_callback", "([B[B[B[B[B[B[B)V",
                   {&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]});
  });
}

ULVAT_JNI(jint, dll_1set_1management_1interface_1setting)(JNIEnv* env, jobject, jstring, jstring mac, jstring user,
                                                          jstring password, jint flags, jint a, jint b) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  // The cast keeps the bit pattern, so a flag word with its top bit set, which is negative in
  // Java, arrives as the same 32 bits.
  return SetManagementInterface(m.get(), u.get(), p.get(), static_cast<std::uint32_t>(flags), a, b);
}

ULVAT_JNI(jint, dll_1get_1management_1interface_1setting)(JNIEnv* env, jobject self, jstring, jstring mac,
                                                          jstring user, jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  if (Missing({m.get(), u.get(), p.get()})) return -1;
  return GetManagementInterface(m.get(), u.get(), p.get(), [&](const std::vector<std::string>& t) {
    // The thirteen indexes below depend on this check, as the vector's own access is not
    // bounds-checked.
    if (t.size() != 13) return;
    CallWithArrays(env, self, "get_management_interface_setting_callback", "([B[B[B[B[B[B[B[B[B[B[B[B[B)V",
                   {&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7], &t[8], &t[9], &t[10], &t[11], &t[12]});
  });
}

ULVAT_JNI(jint, dll_1set_1trap)(JNIEnv* env, jobject, jstring, jstring mac, jstring user, jstring password, jint on,
                                jstring address, jstring community, jint version) {
  // The trap password field is 24 bytes; the login takes 16 of it.
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, 23), at(env, address, 127),
      name(env, community, 31);
  // An empty address or community is accepted, so Java can send "" for one that is not wanted;
  // null is refused. The address may have 127 characters and the community 31.
  if (Missing({m.get(), u.get(), p.get(), at.get(), name.get()})) return -1;
  return SetTrap(m.get(), u.get(), p.get(), on, at.get(), name.get(), version);
}

// No user or password is taken from Java, and the string after the MAC address is ignored. The
// values are read without the caller's login.
ULVAT_JNI(jint, dll_1get_1trap)(JNIEnv* env, jobject self, jstring, jstring mac, jstring) {
  Arg m(env, mac, kMacField);
  if (Missing({m.get()})) return -1;
  return GetTrap(m.get(), [&](const std::vector<std::string>& t) {
    if (t.size() != 4) return;
    CallWithArrays(env, self, "get_trap_callback", "([B[B[B[B)V", {&t[0], &t[1], &t[2], &t[3]});
  });
}

ULVAT_JNI(jint, dll_1set_1syslog)(JNIEnv* env, jobject, jstring, jstring mac, jstring user, jstring password,
                                  jint legacy_flags, jint syslog_mask, jstring server1, jint port1, jint trap_mask,
                                  jstring server2, jint port2, jint enable1, jint tls1, jint enable2, jint tls2) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField), s1(env, server1, 127),
      s2(env, server2, 127);
  // Both server texts are required even if only one server is in use; the other is sent as an
  // empty string.
  if (Missing({m.get(), u.get(), p.get(), s1.get(), s2.get()})) return -1;
  // One structure carries the settings for both generations of devices. Naming each field keeps
  // the many integers of the Java signature from being mixed up.
  SyslogWrite w;
  w.legacy_flags = legacy_flags;
  w.syslog_mask = syslog_mask;
  w.server1 = s1.get();
  w.port1 = port1;
  w.trap_mask = trap_mask;
  w.server2 = s2.get();
  w.port2 = port2;
  w.enable1 = enable1;
  w.tls1 = tls1;
  w.enable2 = enable2;
  w.tls2 = tls2;
  return SetSyslog(m.get(), u.get(), p.get(), w);
}

ULVAT_JNI(jint, dll_1get_1syslog)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user, jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  // Only the MAC address is required, so user and password may reach the operation as null.
  if (Missing({m.get()})) return -1;
  return GetSyslog(m.get(), u.get(), p.get(), false, [&](const SyslogTexts& t) {
    // The places the device's generation does not have get null arrays.
    auto a = [&](std::size_t i) { return t[i] ? &*t[i] : nullptr; };
    // The order of the arrays is the order of the 24 places in SyslogTexts. The pointers lead into
    // that object, which lives until the callback has returned.
    CallWithArrays(env, self, "get_syslog_callback", "([B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B[B)V",
                   {a(0),  a(1),  a(2),  a(3),  a(4),  a(5),  a(6),  a(7),  a(8),  a(9),  a(10), a(11),
                    a(12), a(13), a(14), a(15), a(16), a(17), a(18), a(19), a(20), a(21), a(22), a(23)});
  });
}

ULVAT_JNI(jint, dll_1set_1snmp_1agent_1setting)(JNIEnv* env, jobject, jstring, jstring mac, jstring user,
                                                jstring password, jint enable, jint version, jint skip1, jint skip2,
                                                jint authority1, jint authority2, jstring read_community,
                                                jstring write_community, jint min_password_length, jstring contact,
                                                jstring location, jstring name1, jstring auth_password1,
                                                jstring priv_password1, jint auth_mode1, jint priv_mode1,
                                                jstring name2, jstring auth_password2, jstring priv_password2,
                                                jint auth_mode2, jint priv_mode2) {
  // The operation cuts each text to its device field; these bound the copies.
  constexpr std::size_t kAgentText = 255;
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField),
      rc(env, read_community, kAgentText), wc(env, write_community, kAgentText), c(env, contact, kAgentText),
      l(env, location, kAgentText), n1(env, name1, kAgentText), a1(env, auth_password1, kAgentText),
      p1(env, priv_password1, kAgentText), n2(env, name2, kAgentText), a2(env, auth_password2, kAgentText),
      p2(env, priv_password2, kAgentText);
  // The names and passwords of both users are required even when a user is marked to be skipped.
  // Java must therefore send empty strings for that user, not null.
  if (Missing({m.get(), u.get(), p.get(), rc.get(), wc.get(), c.get(), l.get()}) ||
      Missing({n1.get(), a1.get(), p1.get(), n2.get(), a2.get(), p2.get()})) {
    return -1;
  }
  SnmpAgentWrite w;
  w.enable = enable;
  w.version = version;
  w.read_community = rc.get();
  w.write_community = wc.get();
  w.min_password_length = min_password_length;
  w.contact = c.get();
  w.location = l.get();
  // The fields are filled by position: name, two passwords, two modes, authority and the skip
  // mark. The Java parameters come in another order, with skip and authority far ahead of the
  // names, so match each value by name when changing this. Any non-zero skip value counts as true.
  w.users[0] = {n1.get(), a1.get(), p1.get(), auth_mode1, priv_mode1, authority1, skip1 != 0};
  w.users[1] = {n2.get(), a2.get(), p2.get(), auth_mode2, priv_mode2, authority2, skip2 != 0};
  return SetSnmpAgent(m.get(), u.get(), p.get(), w);
}

ULVAT_JNI(jint, dll_1get_1snmp_1agent_1setting)(JNIEnv* env, jobject self, jstring, jstring mac, jstring user,
                                                jstring password) {
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField);
  // Here too only the MAC address is needed, unlike the write above, which refuses a missing user
  // or password.
  if (Missing({m.get()})) return -1;
  return GetSnmpAgent(m.get(), u.get(), p.get(), false, [&](const std::vector<std::string>& t) {
    // Unlike the syslog texts, which have optional places, these fifteen are all plain strings, so
    // a shorter answer cannot be shown with null arrays and is not delivered at all.
    if (t.size() != 15) return;
    CallWithArrays(env, self, "get_snmp_agent_setting_callback", "([B[B[B[B[B[B[B[B[B[B[B[B[B[B[B)V",
                   {&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7], &t[8], &t[9], &t[10], &t[11], &t[12],
                    &t[13], &t[14]});
  });
}

ULVAT_JNI(jint, dll_1set_1snmp_1setting_1rk4000)(JNIEnv* env, jobject, jstring, jstring mac, jstring user,
                                                 jstring password, jint flag, jstring community, jstring contact,
                                                 jstring location) {
  // Community, contact and location are each cut to 39 characters, shorter than the 255 allowed by
  // the general SNMP function, so the same text can be stored differently through the two.
  Arg m(env, mac, kMacField), u(env, user, kUserField), p(env, password, kPasswordField), c(env, community, 39),
      ct(env, contact, 39), l(env, location, 39);
  if (Missing({m.get(), u.get(), p.get(), c.get(), ct.get(), l.get()})) return -1;
  return SetSnmpRk4000(m.get(), u.get(), p.get(), flag, c.get(), ct.get(), l.get());
}
