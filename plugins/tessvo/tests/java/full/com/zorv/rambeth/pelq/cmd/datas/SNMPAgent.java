package com.zorv.rambeth.pelq.cmd.datas;

// The desktop tool's SNMP agent settings of a legacy device: the boolean
// picks the first (true) or second (false) community and account. Plain
// fields, since the plug-in makes instances without a constructor.
public class SNMPAgent {
  private int version;
  private String community1 = "", community2 = "";
  private String contact = "";
  private String location = "";
  private String username1 = "", username2 = "";
  private String password1 = "", password2 = "";
  private String privacy1 = "", privacy2 = "";
  private int authMode1, authMode2;
  private int privMode1, privMode2;

  public int getVersion() { return version; }
  public void setVersion(int v) { version = v; }
  public String getCommunity(boolean first) { return first ? community1 : community2; }
  public void setCommunity(boolean first, String v) {
    if (first) community1 = v;
    else community2 = v;
  }
  public String getContact() { return contact; }
  public void setContact(String v) { contact = v; }
  public String getLocation() { return location; }
  public void setLocation(String v) { location = v; }
  public String getUsername(boolean first) { return first ? username1 : username2; }
  public void setUsername(boolean first, String v) {
    if (first) username1 = v;
    else username2 = v;
  }
  public String getPassword(boolean first) { return first ? password1 : password2; }
  public void setPassword(boolean first, String v) {
    if (first) password1 = v;
    else password2 = v;
  }
  public String getPrivacy(boolean first) { return first ? privacy1 : privacy2; }
  public void setPrivacy(boolean first, String v) {
    if (first) privacy1 = v;
    else privacy2 = v;
  }
  public int getAuthMode(boolean first) { return first ? authMode1 : authMode2; }
  public void setAuthMode(boolean first, int v) {
    if (first) authMode1 = v;
    else authMode2 = v;
  }
  public int getPrivMode(boolean first) { return first ? privMode1 : privMode2; }
  public void setPrivMode(boolean first, int v) {
    if (first) privMode1 = v;
    else privMode2 = v;
  }

  // Everything but the passwords and keys (only their lengths), for the
  // test's output.
  public String describe() {
    return "v" + version + " " + community1 + "/" + community2 + " " + contact + "/" + location + " " + username1
        + ":" + authMode1 + ":" + privMode1 + " " + username2 + ":" + authMode2 + ":" + privMode2 + " secrets "
        + password1.length() + "," + privacy1.length() + "," + password2.length() + "," + privacy2.length();
  }
}
