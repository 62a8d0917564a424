package com.zorv.rambeth.pelq.cmd.processes;

import com.zorv.rambeth.platform.data.RAMBETH_NETWORK_SETTING;
import java.nio.charset.StandardCharsets;

// The desktop tool's processor as the tests drive it: the discovery natives
// and their callbacks, each callback printing one line.
public class DllProcessor {
  static {
    System.load(System.getProperty("tessvo.lib"));
  }

  public native int dll_initialize();
  public native void dll_finished();
  public native int dll_search_device(int timeout);
  public native int dll_unicast_search(String first, String last, int rounds, int wait);
  public native int dll_unicast_search_by_list(String[] addresses, int rounds, int wait);
  public native String dll_device_get_info(String ip, String mac, String ignored, int timeout, String user,
                                           String password);
  public native int dll_cleardevice();
  public native void dll_cleardevice_by_mac(String mac);
  public native byte dll_ping_multiple_times(String ip, int interval, int count);
  public native int dll_config_export(String ip, String mac, String ignored, String user, String password,
                                      String path, int timeout);
  public native int dll_config_import(String ip, String mac, String model, String ignored, String user,
                                      String password, String path, int timeout);
  public native int dll_firmware_upgrade(String ip, String mac, String ignored, String user, String password,
                                         String path, int timeout);
  public native int dll_modify_network(String ip, String mac, String ignored, String user, String password,
                                       int mode, String newIp, String netmask, String gateway, String dns1,
                                       String dns2, int timeout);
  public native RAMBETH_NETWORK_SETTING dll_get_network_config(String ip, String mac, String user, String password);
  public native int dll_verify_password(String ip, String mac, String ignored, String user, String password);
  public native int dll_verify_password_ex(String ip, String mac, Object ignored, String user, String password);
  public native int dll_change_password(String ip, String mac, String user, String password, String fresh);
  public native int dll_set_arp_route_table(String ip, String mac);
  public native int dll_delete_arp_table(String ip, String mac);
  public native int dll_copy_config(String ip, String mac, String ignored, String user, String password, int unused,
                                    String newIp, String a, String b, String c, String d, String path, int timeout);
  public native int dll_setLoginNotification(String ip, String mac, String user, String password, String first,
                                             String second);
  public native int dll_getLoginNotification(String ip, String mac, String user, String password);
  public native int dll_setPasswordPolicy(String ip, String mac, String user, String password, int minimum,
                                          int flags);
  public native int dll_getPasswordPolicy(String ip, String mac, String user, String password);
  public native int dll_setAccountLockout(String ip, String mac, String user, String password, int enabled,
                                          int retries, int time, int resetEnabled, int resetPeriod);
  public native int dll_getAccountLockout(String ip, String mac, String user, String password);

  // Throws from the first search callback when set.
  boolean failing = false;

  public void firmware_upgrade_callback(byte[] data) {
    System.out.println("FW " + new String(data, StandardCharsets.ISO_8859_1));
  }

  public void search_callback(byte[] data, boolean broadcast) {
    System.out.println("SEARCH " + broadcast + " " + new String(data, StandardCharsets.ISO_8859_1));
    System.out.flush();
    if (failing) throw new IllegalStateException("host refuses");
  }

  // A path of exactly `bytes` UTF-8 bytes in `folder` (ASCII) whose last
  // character takes three bytes: "./" steps, then "e\u20ac" or "ee\u20ac".
  private static String EndingPath(String folder, int bytes) {
    int rest = bytes - folder.length() - 1;
    String name = rest % 2 == 0 ? "e\u20ac" : "ee\u20ac";
    int nameBytes = rest % 2 == 0 ? 4 : 5;
    return folder + "/" + "./".repeat((rest - nameBytes) / 2) + name;
  }

  public void getLoginNotification_callback(byte[] first, byte[] second) {
    System.out.println("NOTES " + new String(first, StandardCharsets.ISO_8859_1) + "|"
                       + new String(second, StandardCharsets.ISO_8859_1));
  }

  public void getPasswordPolicy_callback(int minimum, int flags) {
    System.out.println("POLICY " + minimum + " " + flags);
  }

  public void getAccountLockout_callback(int a, int b, int c, int d, int e) {
    System.out.println("LOCKOUT " + a + " " + b + " " + c + " " + d + " " + e);
  }

  private static void result(String name, Object r) {
    System.out.println("RESULT " + name + " " + r);
    System.out.flush();
  }

  // Arguments: the operation, then its texts.
  public static void main(String[] a) {
    DllProcessor p = new DllProcessor();
    result("initialize", p.dll_initialize());
    switch (a[0]) {
      case "search":
        result("search", p.dll_search_device(Integer.parseInt(a[1])));
        result("clear", p.dll_cleardevice());
        result("search", p.dll_search_device(500));
        break;
      case "throw":
        p.failing = true;
        try {
          result("search", p.dll_search_device(500));
        } catch (IllegalStateException e) {
          System.out.println("CAUGHT " + e.getMessage());
        }
        break;
      case "unicast":
        result("unicast", p.dll_unicast_search(a[1], a[2], 1, 300));
        result("list", p.dll_unicast_search_by_list(new String[] {a[1], a[2]}, 1, 300));
        result("list-null", p.dll_unicast_search_by_list(new String[] {a[1], null}, 1, 300));
        break;
      case "info": {
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        String info = p.dll_device_get_info(a[1], a[2], "", 1000, "admin", "secret");
        System.out.println("INFO " + info);
        System.out.println("DECODED " + (info != null && info.contains("Name\tcaf\uFFFD\n")));
        result("missing", p.dll_device_get_info(a[1], a[2].toLowerCase(), "", 1000, "admin", "secret"));
        p.dll_cleardevice_by_mac(a[2]);
        result("cleared", p.dll_device_get_info(a[1], a[2], "", 1000, "admin", "secret"));
        p.dll_finished();
        break;
      }
      case "transfer": {
        // Arguments: ip, mac, password, firmware image, folder for exports.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        result("firmware", p.dll_firmware_upgrade(a[1], a[2], "", "admin", a[3], a[4], 1000));
        result("export", p.dll_config_export(a[1], a[2], "", "admin", a[3], a[5] + "/caf\u00e9.cfg", 1000));
        result("import", p.dll_config_import(a[1], a[2], "model", "", "admin", a[3], a[5] + "/caf\u00e9.cfg", 1000));
        result("copy", p.dll_copy_config(a[1], a[2], "", "admin", a[3], 0, a[1], "", "", "", "",
                                          a[5] + "/caf\u00e9.cfg", 1000));
        result("long", p.dll_config_export(a[1], a[2], "", "admin", a[3], a[5] + "/" + "x".repeat(1100), 1000));
        result("fit", p.dll_config_export(a[1], a[2], "", "admin", a[3], EndingPath(a[5], 1023), 1000));
        result("over", p.dll_config_export(a[1], a[2], "", "admin", a[3], EndingPath(a[5], 1024), 1000));
        result("surrogate", p.dll_config_export(a[1], a[2], "", "admin", a[3], a[5] + "/\ud800x", 1000));
        result("null", p.dll_config_export(a[1], a[2], "", "admin", a[3], null, 1000));
        break;
      }
      case "network": {
        // Arguments: ip, mac, password, new ip.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        result("get", p.dll_get_network_config(a[1], a[2], "admin", a[3]));
        result("unknown", p.dll_get_network_config("10.77.0.99", a[2], "admin", a[3]));
        result("long", p.dll_modify_network(a[1], a[2], "", "admin", a[3], 0, a[4], "255.255.255.0000", "", "", "",
                                            1000));
        result("modify", p.dll_modify_network(a[1], a[2], "", "admin", a[3], 0, a[4], "255.255.0.0", "10.77.0.1",
                                              "", "", 1000));
        result("null", p.dll_get_network_config(a[1], null, "admin", a[3]));
        break;
      }
      case "passwords": {
        // Arguments: ip, mac, password.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        result("verify", p.dll_verify_password(a[1], a[2], "", "admin", a[3]));
        result("verify-ex", p.dll_verify_password_ex(a[1], a[2], null, "admin", a[3]));
        result("verify-null", p.dll_verify_password(a[1], a[2], "", "admin", null));
        result("change", p.dll_change_password(a[1], a[2], "admin", a[3], "fresh-pass-word"));
        result("arp-unknown", p.dll_set_arp_route_table("10.77.0.99", a[2]));
        result("arp-delete-unknown", p.dll_delete_arp_table("10.77.0.99", a[2]));
        result("arp-null", p.dll_set_arp_route_table(null, a[2]));
        break;
      }
      case "account": {
        // Arguments: ip, mac, password; the device answers its reads with a
        // lockout of 1, 5, 300.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        result("lockout", p.dll_getAccountLockout(a[1], a[2], "admin", a[3]));
        result("set-lockout", p.dll_setAccountLockout(a[1], a[2], "admin", a[3], 7, 4, 120, 1, 60));
        result("set-policy", p.dll_setPasswordPolicy(a[1], a[2], "admin", a[3], 8, 5));
        result("set-policy-wrong", p.dll_setPasswordPolicy(a[1], a[2], "admin", "wrong", 8, 5));
        result("set-notes", p.dll_setLoginNotification(a[1], a[2], "admin", a[3], "hello", "bye"));
        result("set-notes-null", p.dll_setLoginNotification(a[1], a[2], "admin", a[3], null, "bye"));
        result("policy-unknown", p.dll_getPasswordPolicy("10.77.0.99", a[2], "admin", a[3]));
        result("notes-unknown", p.dll_getLoginNotification("10.77.0.99", a[2], "admin", a[3]));
        result("lockout-unknown", p.dll_getAccountLockout("10.77.0.99", a[2], "admin", a[3]));
        result("lockout-null", p.dll_getAccountLockout(null, a[2], "admin", a[3]));
        break;
      }
      case "ping":
        result("ping", p.dll_ping_multiple_times(a[1], 500, 2));
        result("ping-null", p.dll_ping_multiple_times(null, 500, 2));
        break;
      default:
        result("unknown", -99);
    }
  }

  // SNMP settings and the secure devices' account and identity settings.
  public native int dll_setSNMP(String ip, String mac, String user, String password, int enable, String community,
                                String contact, String location);
  public native int dll_getSNMP(String ip, String mac, String user, String password);
  public native int dll_setSNMPAgent(String ip, String mac, String user, String password,
                                     com.zorv.rambeth.pelq.cmd.datas.SNMPAgent agent, int keep);
  public native com.zorv.rambeth.pelq.cmd.datas.SNMPAgent dll_getSNMPAgent(String ip, String mac, String user,
                                                                          String password);
  public native int dll_setSNMPAgent_G2(String ip, String mac, String user, String password,
                                        com.zorv.rambeth.pelq.cmd.datas.SNMPAgent_G2 agent);
  public native com.zorv.rambeth.pelq.cmd.datas.SNMPAgent_G2 dll_getSNMPAgent_G2(String ip, String mac, String user,
                                                                                String password);
  public native int dll_setPasswordPolicy_G2(String ip, String mac, String user, String password, int minimum,
                                             int digit, int mixedCase, int special, int lifetimeEnabled,
                                             int lifetime);
  public native int dll_getPasswordPolicy_G2(String ip, String mac, String user, String password);
  public native int dll_setLoginNotification_G2(String ip, String mac, String user, String password, String message,
                                                String failureMessage);
  public native int dll_getLoginNotification_G2(String ip, String mac, String user, String password);
  public native int dll_setSystemInfo_G2(String ip, String mac, String user, String password, String name,
                                         String description);
  public native int dll_getSystemInfo_G2(String ip, String mac, String user, String password);
  public native int dll_setSessionControl_G2(String ip, String mac, String user, String password, int maxUsers,
                                             int logoutTime);
  public native int dll_getSessionControl_G2(String ip, String mac, String user, String password);

  public void getSNMP_callback(int enable, byte[] community, byte[] contact, byte[] location) {
    System.out.println("SNMP " + enable + " " + new String(community, StandardCharsets.ISO_8859_1) + "|"
                       + new String(contact, StandardCharsets.ISO_8859_1) + "|"
                       + new String(location, StandardCharsets.ISO_8859_1));
  }

  public void getPasswordPolicy_G2_callback(int a, int b, int c, int d, int e, int f) {
    System.out.println("POLICY_G2 " + a + " " + b + " " + c + " " + d + " " + e + " " + f);
  }

  public void getLoginNotification_G2_callback(byte[] first, byte[] second) {
    System.out.println("NOTES_G2 " + new String(first, StandardCharsets.UTF_8) + "|"
                       + new String(second, StandardCharsets.UTF_8));
  }

  public void getSystemInfo_G2_callback(byte[] name, byte[] description) {
    System.out.println("INFO_G2 " + new String(name, StandardCharsets.UTF_8) + "|"
                       + new String(description, StandardCharsets.UTF_8));
  }

  public void getSessionControl_G2_callback(int maxUsers, int logoutTime) {
    System.out.println("SESSION_G2 " + maxUsers + " " + logoutTime);
  }
}
