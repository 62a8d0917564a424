package com.zorv.rambeth.net.cmd;

import java.nio.charset.StandardCharsets;

// The desktop tool's handler as the tests drive it: every native, every
// callback. Each callback prints one line naming its thread.
public class LegacyZorvCmdHandler {
  static {
    System.load(System.getProperty("zorv.lib"));
  }

  public native int dll_initialize();
  public native int dll_change_password(String ip, String mac, String host, String serial, String user,
                                        String password, String newPassword, int reserved);
  public native int dll_config_export(String ip, String mac, String host, String user, String password,
                                      String path, int reserved);
  public native int dll_config_import(String ip, String mac, String model, String host, String user,
                                      String password, String path, int reserved);
  public native int dll_partial_config_import(String ip, String mac, String model, String host, String user,
                                              String password, String path, int reserved);
  public native int dll_modify_network(String ip, String mac, String host, String user, String password,
                                       int ipflag, String newIp, String netmask, String gateway, String dns1,
                                       String dns2, int reserved);
  public native int dll_verify_password(String ip, String mac, String host, String user, String password);
  public native int dll_firmware_upgrade(String ip, String mac, String host, String user, String password,
                                         String path, int reserved);
  public native int dll_set_arp_table(String ip, String mac, String host);
  public native int dll_delete_arp_table(String ip);
  public native int dll_switch_locate(String a, String b);
  public native int dll_device_get_info(String ip, String mac, String host, int timeout);
  public native int dll_search_device(int timeout);
  public native int dll_search_device_by_network_interfaces(String[] addresses, int count, int timeout);
  public native int dll_unicast_search(String start, String end, int passes, int timeout);
  public native int dll_unicast_search_by_list(String[] ips, int passes, int timeout);

  private static void line(String kind, byte[] data) {
    String main = Thread.currentThread().getName().equals("main") ? "main" : "worker";
    System.out.println(kind + " " + main + " " + new String(data, StandardCharsets.ISO_8859_1));
    System.out.flush();
  }

  public void firmware_upgrade_callback(byte[] data) { line("FW", data); }
  public void bcast_search_callback(byte[] data) { line("BCAST", data); }
  public void unicast_search_callback(byte[] data) { line("UNICAST", data); }
  public void get_info_callback(byte[] data) { line("INFO", data); }

  private static void result(String name, int r) {
    System.out.println("RESULT " + name + " " + r);
    System.out.flush();
  }

  // Arguments: the operation, then its texts.
  public static void main(String[] a) {
    LegacyZorvCmdHandler h = new LegacyZorvCmdHandler();
    result("initialize", h.dll_initialize());
    switch (a[0]) {
      case "firmware":
        result("firmware", h.dll_firmware_upgrade(a[1], a[2], a[3], "admin", "secret", a[4], 0));
        break;
      case "locate":
        result("locate", h.dll_switch_locate("x", "y"));
        break;
      case "network":
        result("network", h.dll_modify_network(a[1], a[2], a[3], "admin", "secret", 0, "10.0.0.5", a[4],
                                               "10.0.0.1", "8.8.8.8", "8.8.4.4", 0));
        break;
      case "search":
        result("search", h.dll_search_device(Integer.parseInt(a[1])));
        break;
      case "unicast":
        result("unicast", h.dll_unicast_search(a[1], a[2], 1, 0));
        break;
      case "list-null":
        result("list", h.dll_unicast_search_by_list(new String[] {a[1], null}, 1, 300));
        break;
      case "info":
        result("info", h.dll_device_get_info(a[1], a[2], a[3], 0));
        break;
      case "verify":
        result("verify", h.dll_verify_password(a[1], a[2], a[3], "admin", a[4]));
        break;
      default:
        result("unknown", -99);
    }
  }
}
