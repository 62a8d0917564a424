package com.zorv.rambeth.pelq.cmd.processes;

// A processor without callback methods: the natives refuse to run.
public class DllProcessor {
  static {
    System.load(System.getProperty("tessvo.lib"));
  }

  public native int dll_initialize();
  public native int dll_search_device(int timeout);

  public static void main(String[] a) {
    DllProcessor p = new DllProcessor();
    System.out.println("RESULT initialize " + p.dll_initialize());
    System.out.println("RESULT search " + p.dll_search_device(500));
  }
}
