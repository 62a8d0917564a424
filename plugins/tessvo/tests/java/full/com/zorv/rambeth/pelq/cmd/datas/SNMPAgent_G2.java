package com.zorv.rambeth.pelq.cmd.datas;

// The desktop tool's SNMP agent settings of a secure device with one agent
// user: true picks the read community, false the write community.
public class SNMPAgent_G2 {
  private int version;
  private String contact = "";
  private String location = "";
  private String readCommunity = "";
  private String writeCommunity = "";
  private String accountName = "";
  private int authority;
  private int enAccountAuth;
  private int authType;
  private String authPassword = "";
  private int enAccountPrivacy;
  private int privacyType;
  private String privacyPassword = "";
  private int v3MinPwdLength;

  public int getVersion() { return version; }
  public void setVersion(int v) { version = v; }
  public String getContact() { return contact; }
  public void setContact(String v) { contact = v; }
  public String getLocation() { return location; }
  public void setLocation(String v) { location = v; }
  public String getCommunity(boolean read) { return read ? readCommunity : writeCommunity; }
  public void setCommunity(boolean read, String v) {
    if (read) readCommunity = v;
    else writeCommunity = v;
  }
  public String getAccountName() { return accountName; }
  public void setAccountName(String v) { accountName = v; }
  public int getAuthority() { return authority; }
  public void setAuthority(int v) { authority = v; }
  public int getEnAccountAuth() { return enAccountAuth; }
  public void setEnAccountAuth(int v) { enAccountAuth = v; }
  public int getAuthType() { return authType; }
  public void setAuthType(int v) { authType = v; }
  public String getAuthPassword() { return authPassword; }
  public void setAuthPassword(String v) { authPassword = v; }
  public int getEnAccountPrivacy() { return enAccountPrivacy; }
  public void setEnAccountPrivacy(int v) { enAccountPrivacy = v; }
  public int getPrivacyType() { return privacyType; }
  public void setPrivacyType(int v) { privacyType = v; }
  public String getPrivacyPassword() { return privacyPassword; }
  public void setPrivacyPassword(String v) { privacyPassword = v; }
  public int getV3MinPwdLength() { return v3MinPwdLength; }
  public void setV3MinPwdLength(int v) { v3MinPwdLength = v; }

  // Everything but the passwords, for the test's output.
  public String describe() {
    return "v" + version + " " + contact + "/" + location + " " + readCommunity + "/" + writeCommunity + " "
        + accountName + " " + authority + " " + enAccountAuth + ":" + authType + " " + enAccountPrivacy + ":"
        + privacyType + " min " + v3MinPwdLength + " secrets " + authPassword.length() + ","
        + privacyPassword.length();
  }
}
