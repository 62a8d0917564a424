package com.zorv.rambeth.pelq.cmd.processes;

// A processor without callback methods: the natives refuse to run.
public class DllProcessor {
  static {
    System.load(System.getProperty("tessvo.lib"));
  }

  public native int dll_initialize();
  public native int dll_search_device(int timeout);
  // Getters whose callback methods this class lacks.
  public native int dll_getSystemName(String ip, String mac);
  public native int dll_getConsoleEx(String ip, String mac);
  public native int dll_getAccountLockout(String ip, String mac, String user, String password);
  public native int dll_getIPFilter(String ip, String mac);
  public native int dll_getSystemTimeServer(String ip, String mac);
  public native int dll_getSystemDateTime_G2(String ip, String mac, String user, String password);
  public native int dll_getSNMP(String ip, String mac, String user, String password);
  public native int dll_getSessionControl_G2(String ip, String mac, String user, String password);

  static void result(String what, int value) {
    System.out.println("RESULT " + what + " " + value);
  }

  public static void main(String[] a) {
    DllProcessor p = new DllProcessor();
    result("initialize", p.dll_initialize());
    result("search", p.dll_search_device(500));
    if (a.length > 0 && a[0].equals("getters")) {
      // Arguments: ip, mac of a device the lists may or may not hold.
      result("name", p.dll_getSystemName(a[1], a[2]));
      result("console", p.dll_getConsoleEx(a[1], a[2]));
      result("lockout", p.dll_getAccountLockout(a[1], a[2], "admin", "secret"));
      result("filter", p.dll_getIPFilter(a[1], a[2]));
      result("time-server", p.dll_getSystemTimeServer(a[1], a[2]));
      result("date-g2", p.dll_getSystemDateTime_G2(a[1], a[2], "admin", "secret"));
      result("snmp", p.dll_getSNMP(a[1], a[2], "admin", "secret"));
      result("session-g2", p.dll_getSessionControl_G2(a[1], a[2], "admin", "secret"));
    }
  }
}
