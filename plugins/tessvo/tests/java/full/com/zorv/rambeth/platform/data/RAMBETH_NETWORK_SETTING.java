package com.zorv.rambeth.platform.data;

// The host's network settings object as the natives fill it.
public class RAMBETH_NETWORK_SETTING {
  public int AutoIPFlag = -7;
  public String IPAddress = "unset";
  public String Netmask = "unset";
  public String Gateway = "unset";
  public String DNS1 = "unset";
  public String DNS2 = "unset";

  @Override
  public String toString() {
    return "[" + IPAddress + "|" + Netmask + "|" + Gateway + "|" + DNS1 + "|" + DNS2 + "|" + AutoIPFlag + "]";
  }
}
