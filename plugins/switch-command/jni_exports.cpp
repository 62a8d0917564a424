// The JNI natives of com.zorv.rambeth.net.cmd.LegacyZorvCmdHandler: the same
// operations as the plain exports, with results handed to callback methods
// of the handler object as byte arrays.
#include <jni.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/platform/jni_text.hpp"
#include "plugins/switch-command/args.hpp"
#include "plugins/switch-command/commands.hpp"
#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/exports.hpp"
#include "plugins/switch-command/firmware.hpp"
#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/search.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

// JNI writes an underscore in a method name as _1, so dll_1initialize binds to the Java method
// dll_initialize.
#define ZORV_JNI(name) \
  extern "C" PLUGINS_EXPORT JNIEXPORT jint JNICALL Java_com_zorv_rambeth_net_cmd_LegacyZorvCmdHandler_##name

using namespace plugins::zorv;

namespace {

// Bound by initialize and kept until the process ends.
std::atomic<JavaVM*> vm{nullptr};
// A global reference, because callbacks run after initialize has returned and may come from other
// threads, where a local reference is not valid.
std::atomic<jobject> handler{nullptr};
// Null when the handler lacks the method; progress is then only logged.
std::atomic<jmethodID> firmware_method{nullptr};
// The callback method of the running JNI search.
std::atomic<jmethodID> search_method{nullptr};

const char* kAsterisks = "***************************************\n";

// A JNI environment for the calling thread, attached for the object's life
// when the thread was not attached yet.
class ThreadEnv {
 public:
  ThreadEnv() {
    JavaVM* machine = vm.load();
    if (!machine) return;
    void* e = nullptr;
    // JNI_OK means the thread already belongs to the virtual machine and its environment can be
    // used as it is. Only a detached thread is attached here; if that fails, get() gives null and
    // users must check for it.
    jint got = machine->GetEnv(&e, JNI_VERSION_1_6);
    if (got == JNI_OK) {
      env_ = static_cast<JNIEnv*>(e);
    } else if (got == JNI_EDETACHED && machine->AttachCurrentThread(&e, nullptr) == JNI_OK) {
      env_ = static_cast<JNIEnv*>(e);
      attached_ = true;
    }
  }
  ~ThreadEnv() {
    // Only an attachment made by this object is undone. Detaching a thread that came in from Java
    // would pull the environment from under its callers.
    if (attached_) vm.load()->DetachCurrentThread();
  }
  ThreadEnv(const ThreadEnv&) = delete;
  ThreadEnv& operator=(const ThreadEnv&) = delete;
  JNIEnv* get() const { return env_; }

 private:
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Hands the bytes to a handler method that takes one byte[] and returns nothing. The handler must
// be bound, and data need not be zero-terminated as the length is given.
void CallWithBytes(JNIEnv* env, jmethodID method, const char* data, std::size_t length) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  if (!array) return;
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(data));
  env->CallVoidMethod(handler.load(), method, array);
  // JNI allows few calls while an exception is pending. One thrown by the handler is dropped here,
  // so the running search or upgrade carries on.
  if (env->ExceptionCheck()) env->ExceptionClear();
  // On a thread that came from Java, local references last until the native returns, so a search
  // with many devices would pile them up.
  env->DeleteLocalRef(array);
}

// Looks for a method with one byte[] parameter and no result. A miss leaves an exception pending,
// which is cleared so that the caller can log and return a code; null is the only sign of the
// miss.
jmethodID LookUp(JNIEnv* env, jobject self, const char* name) {
  jclass cls = env->GetObjectClass(self);
  jmethodID m = cls ? env->GetMethodID(cls, name, "([B)V") : nullptr;
  if (!m && env->ExceptionCheck()) env->ExceptionClear();
  if (cls) env->DeleteLocalRef(cls);
  return m;
}

// Runs on the upgrading thread and also on the save-progress thread, which Java does not know;
// ThreadEnv attaches the latter for the length of one report. The log line is written even if no
// callback could be made.
void report_firmware_progress(const char* mac, int status, int progress, const char* description) {
  if (jmethodID m = firmware_method.load()) {
    ThreadEnv env;
    if (env.get()) {
      char xml[256];
      int n = FormatFwXml(xml, sizeof xml, mac, status, progress, description);
      CallWithBytes(env.get(), m, xml, static_cast<std::size_t>(n));
    }
  }
  Log("progress: %d, status: %d, desrciption: %s\n", progress, status, description);
}

// Passed to the search functions as their callback, it turns each record into text for the Java
// method in search_method. With no method or no environment the device is dropped.
void report_device(zorv_odsk_dev* record) {
  jmethodID m = search_method.load();
  if (!m) return;
  ThreadEnv env;
  if (!env.get()) return;
  char xml[2048];
  std::size_t position = 0;
  // position starts at 0 and comes back as the length of the text, which is what goes to Java.
  write_odsk_dev(record, sizeof xml, xml, &position);
  CallWithBytes(env.get(), m, xml, position);
}

using Utf = plugins::platform::JniText;

// A path given as UTF-16, in the system's text; the conversion's failure is
// printed and leaves the path empty.
bool PathOf(JNIEnv* env, jstring s, std::string* out) {
  if (!s) return false;
  const jchar* chars = env->GetStringChars(s, nullptr);
  if (!chars) return false;
  int error = 0;
  // The cast below treats Java's characters as 16-bit units, which holds only if the sizes agree.
  static_assert(sizeof(jchar) == sizeof(std::uint16_t));
  // The length is passed because the text from GetStringChars need not end in a zero.
  if (!Utf16ToPath(reinterpret_cast<const std::uint16_t*>(chars), env->GetStringLength(s), out, &error))
    Log("Last Error: %d\n", error);
  // Reached after a failed conversion too; each successful GetStringChars needs its release.
  env->ReleaseStringChars(s, chars);
  return true;
}

void PrintLastError(const char* label) { Log("%s: %s\n", label, get_last_error_text().c_str()); }

}  // namespace

ZORV_JNI(dll_1initialize)(JNIEnv* env, jobject self) {
  // Without sockets no operation can work, so nothing is bound when the start fails.
  if (StartPlugin() != 0) return -1;
  JavaVM* machine = nullptr;
  if (env->GetJavaVM(&machine) == JNI_OK && machine) {
    vm = machine;
    // Only the first handler is kept: a later initialize from another object leaves the callbacks
    // on the first one and makes no second global reference.
    if (!handler.load()) handler = env->NewGlobalRef(self);
  }
  if (!handler.load()) return -1;
  jmethodID m = LookUp(env, self, "firmware_upgrade_callback");
  // A missing progress method does not fail the initialisation, since upgrades run without it.
  if (!m) Log("miss firmware_upgrade_callback\n");
  firmware_method = m;
  upgrade_guard_init();
  return 0;
}

// The natives that move a file between a switch and the host take the same
// arguments, make the same checks and log the same lines.
template <typename Operation>
jint FileOperation(JNIEnv* env, jstring ip, jstring mac, jstring host, jstring user, jstring password,
                   jstring path, Operation operation) {
  // Each argument is converted to C text up front; a null string or a failed conversion ends the
  // call with -1 before the switch is contacted.
  Utf i(env, ip), m(env, mac), h(env, host), u(env, user), p(env, password);
  std::string file;
  if (!i || !m || !h || !u || !p || !PathOf(env, path, &file)) return -1;
  if (TooLong(p.get(), kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), nullptr, h.get(), nullptr);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("host: %s\n", h.get());
  Log("filepath: %s\n", file.c_str());
  // operation takes the record, user, password and path in that order and returns the code passed
  // on to Java.
  int result = operation(&dev, u.get(), p.get(), file.c_str());
  // Codes other than -1, such as the upgrade's -4, are returned without the error text.
  if (result == -1) PrintLastError("Last Error");
  return result;
}

// Takes the same steps as the plain dll_change_password, with the texts read from Java strings
// first.
ZORV_JNI(dll_1change_1password)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring host, jstring serial, jstring user, jstring password,
 jstring new_password, jint) {
  Utf i(env, ip), m(env, mac), h(env, host), s(env, serial), u(env, user), p(env, password),
      n(env, new_password);
  if (!i || !m || !h || !s || !u || !p || !n) return -1;
  // The old and the new password are both checked before the record is filled, so a refusal logs
  // nothing.
  if (TooLong(p.get(), kPasswordMax) || TooLong(n.get(), kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), nullptr, h.get(), s.get());
  Log("%s", kAsterisks);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("serial: %u\n", static_cast<unsigned>(dev.serial));
  Log("host: %s\n", h.get());
  Log("%s", kAsterisks);
  int result = device_change_password(&dev, u.get(), p.get(), n.get());
  if (result != 0) PrintLastError("Last Error");
  return result;
}

ZORV_JNI(dll_1config_1export)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring host, jstring user, jstring password, jstring path,
 jint) {
  // Here the host goes into the record, while the plain export leaves it out and uses the normal
  // routes.
  return FileOperation(env, ip, mac, host, user, password, path, device_config_export);
}

// The model makes the arguments differ from FileOperation's, so the same checks and log lines are
// written out here with the model added.
ZORV_JNI(dll_1config_1import)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring model, jstring host, jstring user, jstring password,
 jstring path, jint) {
  Utf i(env, ip), m(env, mac), mo(env, model), h(env, host), u(env, user), p(env, password);
  std::string file;
  if (!i || !m || !mo || !h || !u || !p || !PathOf(env, path, &file)) return -1;
  if (TooLong(p.get(), kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), mo.get(), h.get(), nullptr);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("model: %s\n", mo.get());
  Log("host: %s\n", h.get());
  Log("filepath: %s\n", file.c_str());
  int result = device_config_import(&dev, u.get(), p.get(), file.c_str());
  if (result == -1) PrintLastError("Last Error Description");
  return result;
}

// The model is required and goes into the record, where the plain export ignores that argument.
// The path is taken as JniText gives it, not through PathOf.
ZORV_JNI(dll_1partial_1config_1import)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring model, jstring host, jstring user, jstring password,
 jstring path, jint) {
  Utf i(env, ip), m(env, mac), mo(env, model), h(env, host), u(env, user), p(env, password), f(env, path);
  if (!i || !m || !mo || !h || !u || !p || !f) return -1;
  if (TooLong(p.get(), kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), mo.get(), h.get(), nullptr);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("model: %s\n", mo.get());
  Log("host: %s\n", h.get());
  int result = device_partial_config_import(&dev, u.get(), p.get(), f.get());
  if (result == -1) PrintLastError("Last Error Description");
  return result;
}

ZORV_JNI(dll_1modify_1network)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring host, jstring user, jstring password, jint ipflag,
 jstring new_ip, jstring netmask, jstring gateway, jstring dns1, jstring dns2, jint) {
  Utf i(env, ip), m(env, mac), h(env, host), u(env, user), p(env, password), a0(env, new_ip),
      a1(env, netmask), a2(env, gateway), a3(env, dns1), a4(env, dns2);
  if (!i || !m || !h || !u || !p || !a0 || !a1 || !a2 || !a3 || !a4) return -1;
  if (TooLong(p.get(), kPasswordMax)) return -1;
  Log("%s", kAsterisks);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("host: %s\n", h.get());
  // Zeroed first, so the fields end in zeros whatever the length of the texts copied in.
  NetworkSettings settings{};
  // The two lists are matched by index, so a new field has to be added to both at the same place
  // and the loop's 5 raised with them.
  const Utf* texts[] = {&a0, &a1, &a2, &a3, &a4};
  char* fields[] = {settings.ip, settings.netmask, settings.gateway, settings.dns1, settings.dns2};
  for (int k = 0; k < 5; ++k) {
    // One overlong text ends the call before anything is sent; the test has to precede strcpy,
    // which checks no length.
    if (TooLong(texts[k]->get(), kAddressTextMax)) return -1;
    std::strcpy(fields[k], texts[k]->get());
  }
  settings.ipflag = ipflag;
  Log("CONFIG IPFLAG: %d\n", static_cast<int>(ipflag));
  Log("CONFIG IP: %s\n", settings.ip);
  Log("CONFIG NETMASK: %s\n", settings.netmask);
  Log("CONFIG GATEWAY: %s\n", settings.gateway);
  Log("CONFIG DNS1: %s\n", settings.dns1);
  Log("CONFIG DNS2: %s\n", settings.dns2);
  Log("%s", kAsterisks);
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), nullptr, h.get(), nullptr);
  int result = device_set_network(&dev, u.get(), p.get(), settings);
  // As in the plain export, an aborted or reset connection is logged and reported to Java as 0.
  if (result == 1) {
    Log("CONNECTION ABORT OR RESET: mac=%s\n", m.get());
    return 0;
  }
  if (result != 0) PrintLastError("Last Error");
  return result;
}

// Returns 0 when the check passed, otherwise the operation's code, with the error text in the log.
ZORV_JNI(dll_1verify_1password)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring host, jstring user, jstring password) {
  Utf i(env, ip), m(env, mac), h(env, host), u(env, user), p(env, password);
  if (!i || !m || !h || !u || !p) return -1;
  if (TooLong(p.get(), kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), nullptr, h.get(), nullptr);
  Log("%s", kAsterisks);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("host: %s\n", h.get());
  Log("%s", kAsterisks);
  int result = verify_device_password(&dev, u.get(), p.get());
  if (result != 0) PrintLastError("Last Error");
  return result;
}

ZORV_JNI(dll_1firmware_1upgrade)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring host, jstring user, jstring password, jstring path,
 jint) {
  // The lambda adds the progress function as a fifth argument, so that the upgrade fits the
  // four-argument form FileOperation calls.
  return FileOperation(env, ip, mac, host, user, password, path,
                       [](zorv_odsk_dev* dev, const char* user, const char* password, const char* file) {
                         return device_firmware_upgrade(dev, user, password, file, report_firmware_progress);
                       });
}

// The route stays after the return, until dll_delete_arp_table is called for the same ip.
ZORV_JNI(dll_1set_1arp_1table)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring host) {
  Utf i(env, ip), m(env, mac), h(env, host);
  if (!i || !m || !h) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, i.get(), m.get(), nullptr, h.get(), nullptr);
  Log("ip: %s\n", i.get());
  Log("mac: %s\n", m.get());
  Log("host: %s\n", h.get());
  return arp_route_add(dev.host, dev.mac, dev.ip);
}

ZORV_JNI(dll_1delete_1arp_1table)(JNIEnv* env, jobject, jstring ip) {
  Utf i(env, ip);
  if (!i) return -1;
  Log("ip: %s\n", i.get());
  return arp_route_remove(ParseDotted(i.get()));
}

// Does nothing and reports success, whereas the plain export returns -1.
ZORV_JNI(dll_1switch_1locate)(JNIEnv*, jobject, jstring, jstring) { return 0; }

ZORV_JNI(dll_1device_1get_1info)(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring host, jint) {
  // Looked up before the switch is contacted, because without the method the result could not be
  // delivered.
  jmethodID m = LookUp(env, self, "get_info_callback");
  if (!m) {
    Log("miss get_info_callback\n");
    return -1;
  }
  zorv_odsk_dev dev;
  // This record is filled by hand, not by FillRecord, so the fields not set below have to start as
  // zero.
  std::memset(&dev, 0, sizeof dev);
  Utf i(env, ip);
  if (!i) return -1;
  Log("ip: %s\n", i.get());
  dev.ip = ParseDotted(i.get());
  Utf ma(env, mac);
  if (!ma) return -1;
  Log("mac: %s\n", ma.get());
  Utf h(env, host);
  if (!h) return -1;
  Log("host: %s\n", h.get());
  dev.host = ParseHost(h.get());
  // The MAC text is copied into the record there, which is why only ip and host are set here.
  int result = RunGetInfo(&dev, ma.get());
  // A failure makes no callback; Java sees only the returned code.
  if (result == 0) {
    // Called on the handler bound at initialisation, like every callback.
    CallWithBytes(env, m, dev.info_text, std::strlen(dev.info_text));
  }
  return result;
}

ZORV_JNI(dll_1search_1device)(JNIEnv* env, jobject self, jint timeout) {
  jmethodID m = LookUp(env, self, "bcast_search_callback");
  if (!m) {
    Log("miss bcast_search_callback\n");
    return -1;
  }
  // Stored before the search starts, since report_device reads it for each device found. All
  // searches share this slot, so the last one stored decides where devices go.
  search_method = m;
  Log("start search_device\n");
  search_all_interfaces(report_device, timeout);
  Log("finish search_device\n");
  // Returned whether or not a device answered.
  return 0;
}

ZORV_JNI(dll_1search_1device_1by_1network_1interfaces)
(JNIEnv* env, jobject self, jobjectArray addresses, jint count, jint timeout) {
  jsize n = addresses ? env->GetArrayLength(addresses) : 0;
  jmethodID m = LookUp(env, self, "bcast_search_callback");
  if (!m) {
    Log("miss bcast_search_callback\n");
    return -1;
  }
  std::vector<std::uint32_t> list;
  // The smaller of the array's length and count sets the end: 3 entries with a count of 5 read 3,
  // with a count of 2 only 2.
  for (jsize k = 0; k < n && k < count; ++k) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(addresses, k));
    // A null entry is skipped; the search by list below fails on one instead.
    if (!s) continue;
    {
      Utf t(env, s);
      if (t) {
        Log("tmp=%s\n", t.get());
        // 15 characters hold the longest dotted IPv4 text, and the sixteenth byte stays zero.
        // Longer text is cut before it is parsed.
        char kept[16] = {};
        std::memcpy(kept, t.get(), strnlen(t.get(), 15));
        Log("iplist[%d]=%s\n", static_cast<int>(k), kept);
        std::uint32_t a = ParseDotted(kept);
        // The value 0xffffffff marks text that is not an address, but it is also the value of the
        // all-ones address. Comparing the text tells the two apart, so only unreadable entries are
        // left out.
        if (a != 0xffffffffu || std::strcmp(kept, "255.255.255.255") == 0) list.push_back(a);
      }
    }
    // Freed in each round, so a long array does not fill the table of local references. The inner
    // block has ended t by then, which was built from s.
    env->DeleteLocalRef(s);
  }
  search_method = m;
  // The count is that of the addresses kept, which can be smaller than the count passed in.
  search_given_interfaces(report_device, list.data(), static_cast<int>(list.size()), timeout);
  return 0;
}

ZORV_JNI(dll_1unicast_1search)(JNIEnv* env, jobject self, jstring start, jstring end, jint passes, jint) {
  jmethodID m = LookUp(env, self, "unicast_search_callback");
  if (!m) {
    Log("miss unicast_search_callback\n");
    return -1;
  }
  // The texts are converted before search_method is stored, so a refused call leaves the slot as
  // it was.
  Utf s(env, start);
  if (!s) return -1;
  Log("start ip: %s\n", s.get());
  Utf e(env, end);
  if (!e) return -1;
  Log("end ip: %s\n", e.get());
  search_method = m;
  Log("start unicast_search_device\n");
  // An error is only logged and Java still gets 0, while the plain export returns the search's
  // code.
  if (unicast_search_device(report_device, s.get(), e.get(), passes) != 0)
    Log("unicast_search_device error return\n");
  Log("finish unicast_search_device\n");
  return 0;
}

ZORV_JNI(dll_1unicast_1search_1by_1list)
(JNIEnv* env, jobject self, jobjectArray ips, jint passes, jint timeout) {
  jmethodID m = LookUp(env, self, "unicast_search_callback");
  if (!m) {
    Log("miss unicast_search_callback\n");
    return -1;
  }
  // Created after the method check; from here on, each way out has to destroy the list.
  fifo_list* list = fifo_create(sizeof(std::uint32_t), nullptr);
  if (!list) return -1;
  jsize n = ips ? env->GetArrayLength(ips) : 0;
  for (jsize k = 0; k < n; ++k) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(ips, k));
    // One null entry fails the whole call, and no search is made with the rest.
    if (!s) {
      fifo_destroy(&list);
      return -1;
    }
    {
      Utf t(env, s);
      if (!t) {
        // The early return skips the release at the end of the loop body, so the reference is
        // freed here.
        env->DeleteLocalRef(s);
        fifo_destroy(&list);
        return -1;
      }
      std::uint32_t a = ParseDotted(t.get());
      Log("DeviceList IP: %s %ul", t.get(), a);
      fifo_append(list, &a);
    }
    env->DeleteLocalRef(s);
  }
  search_method = m;
  Log("start unicast_search_device_by_IPList\n");
  // The search has returned before the list is destroyed below, so its entries stay valid
  // throughout; an error is logged and 0 is returned all the same.
  if (unicast_search_device_by_IPList(report_device, list, passes, timeout) != 0)
    Log("unicast_search_device_by_IPList error return\n");
  Log("finish unicast_search_device_by_IPList\n");
  fifo_destroy(&list);
  return 0;
}
