package com.zorv.rambeth.ulvat.cmd;

import java.nio.charset.StandardCharsets;

// The desktop tool's class as the tests drive it: the natives and the
// callbacks, each callback printing one line naming its thread.
public class Ulvat {
  static {
    System.load(System.getProperty("ulvat.lib"));
  }

  public native int dll_initialize();
  public native String dll_getVersion();
  public native String[] dll_getSupportedSeriesList();
  public native int dll_get_isDeviceSupportWizard(String ip, String mac);
  public native int dll_reset_device_list();
  public native int dll_reset_device_list_by_mac(String mac);
  public native int dll_search_device(int timeout);
  public native int dll_unicast_search(String start, String end, int retry, int timeout);
  public native int dll_unicast_search_list(String[] ips, int retry, int timeout);
  public native int dll_get_device_info(String ip, String mac, String unused, String user, String password);
  public native int dll_set_arp_table(String ip, String mac, String unused, String user, String password);
  public native int dll_device_get_info(String ip, String mac, String unused1, String unused2, String user,
                                        String password);
  public native int dll_delete_arp_table(String ip);
  public native int dll_modify_network(String ip, String mac, String user, String password, int mode, String newIp,
                                       String netmask, String gateway, String dns1, String dns2, int timeout);
  public native int dll_change_password(String ip, String mac, String unused1, String unused2, String user,
                                        String password, String account, String oldPassword, String newPassword);
  public native int dll_verify_password(String ip, String mac, String unused, String user, String password);
  public native int dll_config_export(String ip, String mac, String ignored, String user, String password,
                                      String path, int timeout);
  public native int dll_config_export_gsd(String ip, String mac, String ignored, String user, String password,
                                          String path, int timeout);
  public native int dll_config_import(String ip, String mac, String ignored1, String ignored2, String user,
                                      String password, String path, int timeout);
  public native int dll_copy_config(String ip, String mac, String ignored, String user, String password, int lan,
                                    String newIp, String t1, String t2, String t3, String t4, String path,
                                    int timeout);
  public native int dll_firmware_upgrade(String ip, String mac, String ignored, String user, String password,
                                         String path, int timeout);

  public native int dll_get_system_setting(String ip, String mac, String user, String password);
  public native int dll_set_system_setting(String ip, String mac, String name, String contact, String location,
                                           String description, String user, String password, int nameFlag,
                                           int contactFlag, int locationFlag, int descriptionFlag);
  public native int dll_set_time(String ip, String mac, String time, String user, String password);
  public native int dll_get_time(String ip, String mac, String user, String password);
  public native int dll_set_default(String ip, String mac, String user, String password);
  public native int dll_reboot(String ip, String mac, String user, String password);
  public native int dll_set_accessibleIP(String ip, String mac, String user, String password, int enable,
                                         int extended, String enables, String addresses, String netmasks);
  public native int dll_get_accessibleIP(String ip, String mac, String user, String password);
  public native int dll_set_notification_setting(String ip, String mac, String user, String password, String login,
                                                 String failure);
  public native int dll_get_notification_setting(String ip, String mac, String user, String password);
  public native int dll_set_account_lockout_setting(String ip, String mac, String user, String password, int enable,
                                                    int maxRetries, int lockoutTime, int resetCounter,
                                                    int resetPeriod);
  public native int dll_get_account_lockout_setting(String ip, String mac, String user, String password);
  public native int dll_set_password_policy_setting(String ip, String mac, String user, String password, int p1,
                                                    int p2, int p3, int p4, int p5, int p6, int p7);
  public native int dll_get_password_policy_setting(String ip, String mac, String user, String password);
  public native int dll_set_management_interface_setting(String ip, String mac, String user, String password,
                                                         int flags, int a, int b);
  public native int dll_get_management_interface_setting(String ip, String mac, String user, String password);
  public native int dll_set_trap(String ip, String mac, String user, String password, int on, String address,
                                 String community, int version);
  public native int dll_get_trap(String ip, String mac, String unused);
  public native int dll_set_syslog(String ip, String mac, String user, String password, int legacyFlags,
                                   int syslogMask, String server1, int port1, int trapMask, String server2, int port2,
                                   int enable1, int tls1, int enable2, int tls2);
  public native int dll_get_syslog(String ip, String mac, String user, String password);
  public native int dll_set_snmp_agent_setting(String ip, String mac, String user, String password, int enable,
                                               int version, int skip1, int skip2, int authority1, int authority2,
                                               String readCommunity, String writeCommunity, int minLength,
                                               String contact, String location, String name1, String auth1,
                                               String priv1, int authMode1, int privMode1, String name2,
                                               String auth2, String priv2, int authMode2, int privMode2);
  public native int dll_get_snmp_agent_setting(String ip, String mac, String user, String password);
  public native int dll_set_snmp_setting_rk4000(String ip, String mac, String user, String password, int flag,
                                                String community, String contact, String location);

  private static void line(String kind, byte[] data) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    System.out.println(kind + " " + main + " " + new String(data, StandardCharsets.ISO_8859_1));
    System.out.flush();
  }

  public void bcast_search_callback(byte[] data) { line("BCAST", data); }
  public void unicast_search_callback(byte[] data) { line("UNICAST", data); }
  public void get_info_callback(byte[] data) { line("INFO", data); }
  public void get_system_setting_callback(byte[] data) { line("SYSTEM", data); }
  public void get_accessibleIP_callback(byte[] list, byte[] extended, byte[] states, byte[] addresses,
                                        byte[] netmasks) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    StringBuilder b = new StringBuilder("ACCESS " + main);
    for (byte[] t : new byte[][] {list, extended, states, addresses, netmasks}) {
      b.append(" [").append(new String(t, StandardCharsets.ISO_8859_1)).append("]");
    }
    System.out.println(b);
    System.out.flush();
  }

  public void get_notification_setting_callback(byte[] login, byte[] failure) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    System.out.println("NOTICE " + main + " [" + new String(login, StandardCharsets.ISO_8859_1) + "] ["
                       + new String(failure, StandardCharsets.ISO_8859_1) + "]");
    System.out.flush();
  }

  public void get_account_lockout_setting_callback(byte[] a, byte[] b, byte[] c, byte[] d, byte[] e) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    StringBuilder s = new StringBuilder("LOCKOUT " + main);
    for (byte[] t : new byte[][] {a, b, c, d, e}) {
      s.append(" [").append(new String(t, StandardCharsets.ISO_8859_1)).append("]");
    }
    System.out.println(s);
    System.out.flush();
  }

  public void get_password_policy_setting_callback(byte[] a, byte[] b, byte[] c, byte[] d, byte[] e, byte[] f,
                                                   byte[] g) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    StringBuilder s = new StringBuilder("POLICY " + main);
    for (byte[] t : new byte[][] {a, b, c, d, e, f, g}) {
      s.append(" [").append(new String(t, StandardCharsets.ISO_8859_1)).append("]");
    }
    System.out.println(s);
    System.out.flush();
  }

  public void get_management_interface_setting_callback(byte[] t1, byte[] t2, byte[] t3, byte[] t4, byte[] t5,
                                                        byte[] t6, byte[] t7, byte[] t8, byte[] t9, byte[] t10,
                                                        byte[] t11, byte[] t12, byte[] t13) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    StringBuilder s = new StringBuilder("CONSOLE " + main);
    for (byte[] t : new byte[][] {t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13}) {
      s.append(" [").append(new String(t, StandardCharsets.ISO_8859_1)).append("]");
    }
    System.out.println(s);
    System.out.flush();
  }

  public void get_trap_callback(byte[] on, byte[] address, byte[] version, byte[] community) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    StringBuilder s = new StringBuilder("TRAP " + main);
    for (byte[] t : new byte[][] {on, address, version, community}) {
      s.append(" [").append(new String(t, StandardCharsets.ISO_8859_1)).append("]");
    }
    System.out.println(s);
    System.out.flush();
  }

  // One line of texts; a null array shows as "null".
  private static void texts(String kind, byte[]... all) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    StringBuilder s = new StringBuilder(kind + " " + main + " " + all.length);
    for (byte[] t : all) {
      s.append(t == null ? " null" : " [" + new String(t, StandardCharsets.ISO_8859_1) + "]");
    }
    System.out.println(s);
    System.out.flush();
  }

  public void get_syslog_callback(byte[] t1, byte[] t2, byte[] t3, byte[] t4, byte[] t5, byte[] t6, byte[] t7,
                                  byte[] t8, byte[] t9, byte[] t10, byte[] t11, byte[] t12, byte[] t13, byte[] t14,
                                  byte[] t15, byte[] t16, byte[] t17, byte[] t18, byte[] t19, byte[] t20,
                                  byte[] t21, byte[] t22, byte[] t23, byte[] t24) {
    texts("SYSLOG", t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, t18, t19, t20, t21,
          t22, t23, t24);
  }

  public void get_snmp_agent_setting_callback(byte[] t1, byte[] t2, byte[] t3, byte[] t4, byte[] t5, byte[] t6,
                                              byte[] t7, byte[] t8, byte[] t9, byte[] t10, byte[] t11, byte[] t12,
                                              byte[] t13, byte[] t14, byte[] t15) {
    texts("AGENT", t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15);
  }

  private static void result(String name, int r) {
    System.out.println("RESULT " + name + " " + r);
    System.out.flush();
  }

  // Arguments: the operation, then its texts.
  public static void main(String[] a) {
    Ulvat u = new Ulvat();
    result("initialize", u.dll_initialize());
    System.out.println("VERSION " + u.dll_getVersion());
    String[] series = u.dll_getSupportedSeriesList();
    System.out.println("SERIES " + series.length + " " + series[0]);
    switch (a[0]) {
      case "search":
        result("search", u.dll_search_device(0));
        break;
      case "list":
        result("list", u.dll_unicast_search_list(new String[] {a[1], null}, 1, 0));
        result("range", u.dll_unicast_search(a[1], a[1], 1, 0));
        result("wizard", u.dll_get_isDeviceSupportWizard(null, a[2]));
        result("info", u.dll_device_get_info(null, a[2], null, null, "admin", "secret1"));
        result("verify", u.dll_verify_password(a[1], a[2], null, "admin", "Wr0ngPass!"));
        result("modify", u.dll_modify_network(null, a[2], "admin", "secret1", 3, "10.77.0.20", "255.255.0.0",
                                              "10.77.0.254", "0.0.0.0", "0.0.0.0", 0));
        result("delete", u.dll_delete_arp_table(null));
        result("system", u.dll_get_system_setting(null, a[2], "admin", "secret1"));
        result("time", u.dll_get_time(null, a[2], null, null));
        result("reset", u.dll_reset_device_list_by_mac(a[2]));
        result("verify", u.dll_verify_password(a[1], a[2], null, "admin", "secret1"));
        break;
      case "access":
        result("list", u.dll_unicast_search_list(new String[] {a[1]}, 1, 200));
        result("set access", u.dll_set_accessibleIP(null, a[2], "admin", "secret1", 1, 1, "1,,0", "10.0.0.1,,10.0.0.3",
                                                    "255.0.0.0,,255.255.255.0"));
        result("get access", u.dll_get_accessibleIP(null, a[2], "admin", "secret1"));
        result("get access", u.dll_get_accessibleIP(null, "0090E8FFFFFF", "admin", "secret1"));
        break;
      case "notification":
        result("list", u.dll_unicast_search_list(new String[] {a[1]}, 1, 200));
        result("get notice", u.dll_get_notification_setting(null, a[2], "admin", "secret1"));
        result("set notice", u.dll_set_notification_setting(null, a[2], "admin", "secret1", "m".repeat(300), ""));
        result("get lockout", u.dll_get_account_lockout_setting(null, a[2], "admin", "secret1"));
        result("set lockout", u.dll_set_account_lockout_setting(null, a[2], "admin", "secret1", 1, 3, 600, 0, 0));
        result("get policy", u.dll_get_password_policy_setting(null, a[2], "admin", "secret1"));
        result("set policy", u.dll_set_password_policy_setting(null, a[2], "admin", "secret1", 8, 0, 1, 1, 1, 0, 0));
        result("get console", u.dll_get_management_interface_setting(null, a[2], "admin", "secret1"));
        result("set console", u.dll_set_management_interface_setting(null, a[2], "admin", "secret1", 0x11, 70000, 30));
        result("get trap", u.dll_get_trap(null, a[2], "ignored"));
        result("set trap", u.dll_set_trap(null, a[2], "admin", "secret1", 1, "10.0.0.9", "public", 5));
        result("get trap", u.dll_get_trap(null, "0090E8FFFFFF", null));
        break;
      case "logging":
        // Arguments: the address, the MAC and the password of the device.
        result("list", u.dll_unicast_search_list(new String[] {a[1]}, 1, 200));
        result("get syslog", u.dll_get_syslog(null, a[2], "admin", a[3]));
        result("set syslog", u.dll_set_syslog(null, a[2], "admin", a[3], 3, 0x1B, "10.0.0.5", 514, 1, "10.0.0.6",
                                              515, 1, 0, 0, 0));
        result("get agent", u.dll_get_snmp_agent_setting(null, a[2], "admin", a[3]));
        result("set agent", u.dll_set_snmp_agent_setting(null, a[2], "admin", a[3], 1, 5, 1, 1, 0, 0, "public",
                                                         "private", 8, "ops", "hall 2", "alice", "auth-pass-1",
                                                         "priv-pass-1", 1, 1, "bob", "auth-pass-2", "priv-pass-2",
                                                         2, 2));
        result("set rk4000", u.dll_set_snmp_setting_rk4000(null, a[2], "admin", a[3], 1, "public", "ops", "hall"));
        result("get syslog", u.dll_get_syslog(null, "0090E8FFFFFF", "admin", a[3]));
        break;
      default:
        break;
    }
    System.out.flush();
  }
}
