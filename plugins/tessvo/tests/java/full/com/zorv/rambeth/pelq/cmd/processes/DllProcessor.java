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
    System.out.flush();
    if (failing)
      throw new IllegalStateException("host refuses progress");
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
      case "firmware-throw":
        // Arguments: ip, mac, password, firmware image.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        p.failing = true;
        try {
          result("firmware", p.dll_firmware_upgrade(a[1], a[2], "", "admin", a[3], a[4], 1000));
        } catch (IllegalStateException e) {
          System.out.println("CAUGHT " + e.getMessage());
        }
        p.failing = false;
        result("unicast-after", p.dll_unicast_search(a[1], a[1], 1, 300));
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
      case "utilities": {
        // Arguments: ip, mac, password; the device answers its counted
        // reads with the one value 6.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        result("console", p.dll_getConsoleEx(a[1], a[2]));
        result("set-console", p.dll_setConsoleEx(a[1], a[2], "admin", a[3], 9));
        result("ssl", p.dll_getSSLConfig(a[1], a[2]));
        result("set-ssl", p.dll_setSSLConfig(a[1], a[2], "admin", a[3], 0));
        result("name", p.dll_getSystemName(a[1], a[2]));
        result("set-name", p.dll_setSystemName(a[1], a[2], "admin", a[3], "hall"));
        result("date", p.dll_setSystemDateTime(a[1], a[2], "admin", a[3], "2024/3/1 8:05:09"));
        result("date-bad", p.dll_setSystemDateTime(a[1], a[2], "admin", a[3], "2024/3/1"));
        result("restart", p.dll_saveAndRestart(a[1], a[2], "admin", a[3], 0x102));
        result("locate", p.dll_device_locate(a[1], a[2], 0x101, "admin", a[3]));
        result("reset", p.dll_setToFactoryDefault(a[1], a[2], "admin", a[3]));
        result("locate-unknown", p.dll_device_locate("10.77.0.99", a[2], 1, "admin", a[3]));
        result("name-unknown", p.dll_getSystemName("10.77.0.99", a[2]));
        result("name-null", p.dll_getSystemName(null, a[2]));
        result("set-name-null", p.dll_setSystemName(a[1], a[2], "admin", a[3], null));
        break;
      }
      case "secure-utilities": {
        // Arguments: ip, mac, user, password of a secure device.
        result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
        result("locate", p.dll_device_locate(a[1], a[2], 0x102, a[3], a[4]));
        result("restart", p.dll_saveAndRestart(a[1], a[2], a[3], a[4], 5));
        result("reset", p.dll_setToFactoryDefault(a[1], a[2], a[3], a[4]));
        result("name", p.dll_getSystemName(a[1], a[2]));
        break;
      }
      case "settings":
        settings(p, a);
        break;
      case "secure-settings":
        secureSettings(p, a);
        break;
      default:
        result("unknown", -99);
    }
  }

  // Locate, console and SSL switches, restart, name, clock, factory default.
  public native int dll_device_locate(String ip, String mac, int option, String user, String password);
  public native int dll_setConsoleEx(String ip, String mac, String user, String password, int value);
  public native int dll_getConsoleEx(String ip, String mac);
  public native int dll_setSSLConfig(String ip, String mac, String user, String password, int value);
  public native int dll_getSSLConfig(String ip, String mac);
  public native int dll_saveAndRestart(String ip, String mac, String user, String password, int mode);
  public native int dll_setSystemName(String ip, String mac, String user, String password, String name);
  public native int dll_getSystemName(String ip, String mac);
  public native int dll_setSystemDateTime(String ip, String mac, String user, String password,
                                         String dateTime);
  public native int dll_setToFactoryDefault(String ip, String mac, String user, String password);

  public void getConsoleEx_callback(int first, int second) {
    System.out.println("CONSOLE " + first + " " + second);
  }

  public void getSSLConfig_callback(int value) {
    System.out.println("SSL " + value);
  }

  public void getSystemName_callback(byte[] name) {
    System.out.println("NAME " + new String(name, StandardCharsets.ISO_8859_1));
  }

  // Clock, time zone, accessible-IP list, log and console settings.
  public native int dll_getSystemDateTime(String ip, String mac);
  public native int dll_setSystemTimeZone(String ip, String mac, String user, String password, int index);
  public native int dll_getSystemTimeZone(String ip, String mac);
  public native int dll_setSystemTimeServer(String ip, String mac, String user, String password, String server);
  public native int dll_getSystemTimeServer(String ip, String mac);
  public native int dll_setSystemDateTime_G2(String ip, String mac, String user, String password, String datetime,
                                             String zoneId, String server);
  public native int dll_getSystemDateTime_G2(String ip, String mac, String user, String password);
  public native int dll_setIPFilter(String ip, String mac, String user, String password, int enable, int second,
                                    int[] modes, String[] addresses, String[] netmasks);
  public native int dll_getIPFilter(String ip, String mac);
  public native int dll_setIPFilter_G2(String ip, String mac, String user, String password, int enable, int[] modes,
                                       String[] addresses, String[] netmasks);
  public native int dll_getIPFilter_G2(String ip, String mac, String user, String password);
  public native int dll_setSyslogServer(String ip, String mac, String user, String password, String server,
                                        int first, int second);
  public native int dll_getSyslogServer(String ip, String mac, String user, String password);
  public native int dll_setSystemLog(String ip, String mac, String user, String password, int[] first,
                                     int[] second, int[] third, int[] fourth);
  public native int dll_getSystemLog(String ip, String mac, String user, String password);
  public native int dll_setSyslog_G2(String ip, String mac, String user, String password, int system, int network,
                                     int security, int maintenance, int serial, String server1, int port1,
                                     String server2, int port2);
  public native int dll_getSyslog_G2(String ip, String mac, String user, String password);
  public native int dll_setConsole(String ip, String mac, String user, String password, int web, int secureWeb,
                                   int telnet);
  public native int dll_getConsole(String ip, String mac);
  public native int dll_setSystemService(String ip, String mac, String user, String password, int https,
                                         int serialConsole, int snmpAgent, int zorvCommand, int wins);
  public native int dll_getSystemService(String ip, String mac, String user, String password);

  private static String text(byte[] b) { return new String(b, StandardCharsets.ISO_8859_1); }

  public void getSystemDateTime_callback(byte[] t) { System.out.println("DATE " + text(t)); }
  public void getSystemTimeZone_callback(int index) { System.out.println("ZONE " + index); }
  public void getSystemTimeServer_callback(byte[] t) { System.out.println("TIMESERVER " + text(t)); }
  public void getSystemDateTime_G2_callback(byte[] t, int zone, byte[] server) {
    System.out.println("DATE_G2 " + text(t) + "|" + zone + "|" + text(server));
  }
  public void getIPFilter_callback(int enable, int second, int index, int mode, byte[] address, byte[] netmask) {
    System.out.println("FILTER " + enable + " " + second + " " + index + " " + mode + " " + text(address) + "/"
                       + text(netmask));
  }
  public void getIPFilter_G2_callback(int enable, int index, int mode, byte[] address, byte[] netmask) {
    System.out.println("FILTER_G2 " + enable + " " + index + " " + mode + " " + text(address) + "/"
                       + text(netmask));
  }
  public void getSyslogServer_callback(int first, int second, byte[] server) {
    System.out.println("SYSLOG " + first + " " + second + " " + text(server));
  }
  public void getSystemLog_callback(int[] a, int[] b, int[] c, int[] d) {
    System.out.println("LOG " + a[0] + a[1] + " " + b[0] + b[1] + " " + c[0] + c[1] + " " + d[0] + d[1]);
  }
  public void getSystemLogG2_callback(int system, int network, int security, int maintenance, int serial,
                                      byte[] server1, int port1, byte[] server2, int port2) {
    System.out.println("SYSLOG_G2 " + system + network + security + maintenance + serial + " " + text(server1)
                       + ":" + port1 + " " + text(server2) + ":" + port2);
  }
  public void getConsole_callback(int web, int secureWeb, int telnet) {
    System.out.println("CONSOLE " + web + " " + secureWeb + " " + telnet);
  }
  public void getSystemService_callback(int a, int b, int c, int d, int e) {
    System.out.println("SERVICES " + a + " " + b + " " + c + " " + d + " " + e);
  }

  // Arguments: ip, mac, password of a legacy device.
  private static void settings(DllProcessor p, String[] a) {
    result("unicast", p.dll_unicast_search(a[1], a[1], 1, 300));
    result("set-zone", p.dll_setSystemTimeZone(a[1], a[2], "admin", a[3], 20));
    result("set-zone-63", p.dll_setSystemTimeZone(a[1], a[2], "admin", a[3], 63));
    result("zone", p.dll_getSystemTimeZone(a[1], a[2]));
    result("date", p.dll_getSystemDateTime(a[1], a[2]));
    result("set-server", p.dll_setSystemTimeServer(a[1], a[2], "admin", a[3], "pool.example"));
    String[] sixteen = new String[16];
    java.util.Arrays.fill(sixteen, "10.1.1.1");
    String[] seventeen = new String[17];
    java.util.Arrays.fill(seventeen, "10.1.1.1");
    result("set-filter", p.dll_setIPFilter(a[1], a[2], "admin", a[3], 1, 1, new int[16], sixteen, sixteen));
    result("set-filter-17", p.dll_setIPFilter(a[1], a[2], "admin", a[3], 1, 1, new int[17], seventeen, seventeen));
    result("set-filter-gap", p.dll_setIPFilter(a[1], a[2], "admin", a[3], 1, 1, new int[] {1, 1},
                                               new String[] {"10.0.0.1", null}, new String[] {"255.0.0.0", "0"}));
    result("filter", p.dll_getIPFilter(a[1], a[2]));
    result("filter-unknown", p.dll_getIPFilter("10.77.0.99", a[2]));
    result("set-log", p.dll_setSystemLog(a[1], a[2], "admin", a[3], new int[] {1, 0}, new int[] {0, 0},
                                         new int[] {1, 0}, new int[] {0, 0}));
    result("set-log-3", p.dll_setSystemLog(a[1], a[2], "admin", a[3], new int[3], new int[3], new int[3],
                                           new int[3]));
    result("log", p.dll_getSystemLog(a[1], a[2], "admin", a[3]));
    result("syslog", p.dll_getSyslogServer(a[1], a[2], "admin", a[3]));
    result("set-console", p.dll_setConsole(a[1], a[2], "admin", a[3], 1, 1, 0));
    result("console", p.dll_getConsole(a[1], a[2]));
    // Secure operations do not look in the legacy list.
    result("services-legacy", p.dll_getSystemService(a[1], a[2], "admin", a[3]));
    result("date-g2-legacy", p.dll_getSystemDateTime_G2(a[1], a[2], "admin", a[3]));
    result("syslog-g2-legacy", p.dll_getSyslog_G2(a[1], a[2], "admin", a[3]));
    result("set-date-g2-legacy", p.dll_setSystemDateTime_G2(a[1], a[2], "admin", a[3], "2024/5/7 9:03:00",
                                                            "Europe/Berlin", ""));
    result("zone-null", p.dll_getSystemTimeZone(null, a[2]));
    result("set-filter-null", p.dll_setIPFilter(a[1], a[2], "admin", a[3], 1, 1, null, sixteen, sixteen));
  }

  // Arguments: ip, mac, user, password of a secure device.
  private static void secureSettings(DllProcessor p, String[] a) {
    result("list", p.dll_unicast_search_by_list(new String[] {a[1]}, 1, 300));
    result("date", p.dll_getSystemDateTime_G2(a[1], a[2], a[3], a[4]));
    result("set-date", p.dll_setSystemDateTime_G2(a[1], a[2], a[3], a[4], "2024/5/7 9:03:00", "UTC",
                                                  "ntp.a-very-long-server-name.example.org"));
    result("set-date-bad", p.dll_setSystemDateTime_G2(a[1], a[2], a[3], a[4], "2024/5/7", "UTC", ""));
    result("filter", p.dll_getIPFilter_G2(a[1], a[2], a[3], a[4]));
    result("set-filter", p.dll_setIPFilter_G2(a[1], a[2], a[3], a[4], 1, new int[] {1},
                                              new String[] {"10.1.0.0"}, new String[] {"255.255.0.0"}));
    String[] seventeen = new String[17];
    java.util.Arrays.fill(seventeen, "10.1.1.1");
    result("set-filter-17", p.dll_setIPFilter_G2(a[1], a[2], a[3], a[4], 1, new int[17], seventeen, seventeen));
    result("syslog", p.dll_getSyslog_G2(a[1], a[2], a[3], a[4]));
    result("set-syslog", p.dll_setSyslog_G2(a[1], a[2], a[3], a[4], 1, 0, 0, 0, 1, "10.0.0.5", 601, "", 0));
    result("services", p.dll_getSystemService(a[1], a[2], a[3], a[4]));
    result("set-services", p.dll_setSystemService(a[1], a[2], a[3], a[4], 0, 1, 0, 1, 0));
    // Legacy operations do not look in the secure list.
    result("console-secure", p.dll_getConsole(a[1], a[2]));
    result("date-null", p.dll_getSystemDateTime_G2(a[1], a[2], a[3], null));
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
