package com.zorv.rambeth.pelq.cmd.processes;

import com.zorv.rambeth.pelq.cmd.datas.SNMPAgent;
import com.zorv.rambeth.pelq.cmd.datas.SNMPAgent_G2;

// Drives the SNMP and secure account natives of the processor the way the
// desktop tool does, one line of output per result.
public class SnmpRun {
  private static void result(String name, Object r) {
    System.out.println("RESULT " + name + " " + r);
    System.out.flush();
  }

  private static String describe(Object agent) {
    if (agent == null) return "null";
    if (agent instanceof SNMPAgent) return ((SNMPAgent) agent).describe();
    return ((SNMPAgent_G2) agent).describe();
  }

  // Arguments: legacy|secure, ip, mac, user, password.
  public static void main(String[] a) {
    DllProcessor p = new DllProcessor();
    result("initialize", p.dll_initialize());
    String ip = a[1], mac = a[2], user = a[3], pw = a[4];
    result("unicast", p.dll_unicast_search(ip, ip, 1, 300));
    switch (a[0]) {
      case "legacy": {
        SNMPAgent agent = p.dll_getSNMPAgent(ip, mac, user, pw);
        System.out.println("AGENT " + describe(agent));
        agent.setVersion(2);
        agent.setCommunity(true, "fresh-community");
        agent.setPassword(false, "second-secret1");
        agent.setAuthMode(false, 2);
        result("set-agent", p.dll_setSNMPAgent(ip, mac, user, pw, agent, 0));
        agent.setCommunity(false, null);
        result("set-agent-null", p.dll_setSNMPAgent(ip, mac, user, pw, agent, 0));
        // A getter that throws: the exception reaches the host, nothing is
        // written.
        SNMPAgent throwing = new SNMPAgent() {
          @Override
          public String getContact() {
            throw new IllegalStateException("host refuses");
          }
        };
        try {
          result("set-agent-throw", p.dll_setSNMPAgent(ip, mac, user, pw, throwing, 0));
        } catch (IllegalStateException e) {
          System.out.println("CAUGHT " + e.getMessage());
        }
        // With keep set only the version is read from the object.
        result("set-agent-keep", p.dll_setSNMPAgent(ip, mac, user, pw, agent, 1));
        System.out.println("UNKNOWN " + describe(p.dll_getSNMPAgent("10.77.0.99", mac, user, pw)));
        System.out.println("NULL " + describe(p.dll_getSNMPAgent(null, mac, user, pw)));
        result("snmp", p.dll_getSNMP(ip, mac, user, pw));
        result("set-snmp", p.dll_setSNMP(ip, mac, user, pw, 0, "public", "ops", "hall"));
        result("snmp-unknown", p.dll_getSNMP("10.77.0.99", mac, user, pw));
        break;
      }
      case "secure": {
        SNMPAgent_G2 agent = p.dll_getSNMPAgent_G2(ip, mac, user, pw);
        System.out.println("AGENT_G2 " + describe(agent));
        agent.setVersion(3);
        agent.setAccountName("operator");
        agent.setEnAccountAuth(1);
        agent.setAuthType(2);
        agent.setAuthPassword("auth-secret-12");
        result("set-agent", p.dll_setSNMPAgent_G2(ip, mac, user, pw, agent));
        agent.setAuthPassword("x".repeat(17));
        result("set-agent-long", p.dll_setSNMPAgent_G2(ip, mac, user, pw, agent));
        agent.setAuthPassword(null);
        result("set-agent-null", p.dll_setSNMPAgent_G2(ip, mac, user, pw, agent));
        System.out.println("UNKNOWN_G2 " + describe(p.dll_getSNMPAgent_G2("127.0.0.99", mac, user, pw)));
        result("policy", p.dll_getPasswordPolicy_G2(ip, mac, user, pw));
        result("set-policy", p.dll_setPasswordPolicy_G2(ip, mac, user, pw, 10, 5, 0, 1, 1, 90));
        result("notes", p.dll_getLoginNotification_G2(ip, mac, user, pw));
        result("set-notes", p.dll_setLoginNotification_G2(ip, mac, user, pw, "Welcome", "Denied"));
        result("info", p.dll_getSystemInfo_G2(ip, mac, user, pw));
        result("set-info", p.dll_setSystemInfo_G2(ip, mac, user, pw, "hall-7", "north wall"));
        result("session", p.dll_getSessionControl_G2(ip, mac, user, pw));
        result("set-session", p.dll_setSessionControl_G2(ip, mac, user, pw, 4, 300));
        result("session-unknown", p.dll_getSessionControl_G2("127.0.0.99", mac, user, pw));
        result("info-null", p.dll_getSystemInfo_G2(ip, null, user, pw));
        break;
      }
      default:
        result("unknown", -99);
    }
  }
}
