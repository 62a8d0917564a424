package com.zorv.rambeth.net.cmd;

// A handler without callback methods.
public class LegacyZorvCmdHandler {
  static {
    System.load(System.getProperty("zorv.lib"));
  }

  public native int dll_initialize();
  public native int dll_firmware_upgrade(String ip, String mac, String host, String user, String password,
                                         String path, int reserved);
  public native int dll_search_device(int timeout);

  private static void result(String name, int r) {
    System.out.println("RESULT " + name + " " + r);
    System.out.flush();
  }

  public static void main(String[] a) {
    LegacyZorvCmdHandler h = new LegacyZorvCmdHandler();
    result("initialize", h.dll_initialize());
    if (a[0].equals("firmware")) {
      result("firmware", h.dll_firmware_upgrade(a[1], a[2], a[3], "admin", "secret", a[4], 0));
    } else {
      result("search", h.dll_search_device(2000));
    }
  }
}
