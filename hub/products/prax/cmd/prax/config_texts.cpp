/*
 * Holds JSON settings as raw string literals, so backslashes and quotes reach the JSON parser
 * exactly as typed. RunDaemon hands the override text to the boot manager, while Modules copies
 * each of the other three into the table entry of the module named by its top-level key. The views
 * point at literals, which live as long as the program. The compiler does not look inside the
 * JSON, so a missing comma shows only when the text is parsed.
 */
#include "hub/products/prax/cmd/prax/config_texts.hpp"

namespace hub::prax {

// A key set here hides the same key in the module defaults, so editing only the default changes
// nothing: logging.level is debug here and info in kRuntimeDefaults, and debug wins. The database
// block and the devicemgr job limits stand in both places with equal values, so a change must be
// made here to be seen. Keys left out here, such as logging.rotate, come from the defaults.
const std::string_view kOverrideConfig = R"json({
  "app": {},
  "runtime": {
    "logging": {"level": "debug"},
    "httpServer": {"http": {"enable": true, "port": 80}},
    "apiServer": {"addr": "127.0.0.1:59000"},
    "ipcServer": {"addr": "127.0.0.1:59001"},
    "database": {
      "driver": "sqlite",
      "sqlite": {},
      "postgres": {
        "installedBinDir": "/usr/lib/postgresql/15/bin",
        "rootUser": "postgres",
        "rootPw": "pyxel@748",
        "port": "5432"
      }
    },
    "auth": {"disableAuth": false}
  },
  "devicemgr": {
    "job": {"maxCount": 100, "timeout": 300}
  },
  "deviceDefSecret": {
    "global": {"username": "admin", "password": ""},
    "snmp": {"version": "v2c", "readComm": "public", "writeComm": "private"},
    "https": {"port": 443},
    "ssh": {"port": 22},
    "telnet": {"port": 23}
  },
  "remoteDeviceHub": {
    "dps": {"service": {"sorq": {"protocols": {
      "sparkplugb": {"authType": "x509", "hostName": "0.0.0.0", "port": 8883}
    }}}}
  }
})json";

const std::string_view kRuntimeDefaults = R"json({
  "runtime": {
    "logging": {
      "level": "info",
      "rotate": {"maxSize": 1, "maxBackups": 10}
    },
    "httpServer": {
      "enabled": true,
      "address": "0.0.0.0",
      "port": 443,
      "certFile": "default/server.crt",
      "keyFile": "default/server.key",
      "handles": [
        {"mode": "route", "route": {"path": "/auth", "target": "127.0.0.1:59000"}},
        {"mode": "route", "route": {"path": "/temp/*", "target": "127.0.0.1:59000"}},
        {"mode": "route", "route": {"path": "/*", "target": "127.0.0.1:59000", "authRequired": true}}
      ]
    },
    "apiServer": {"addr": "127.0.0.1:59000"},
    "ipcServer": {"addr": "127.0.0.1:59001", "userName": "prax-ipc", "password": "prax-ipc-pass"},
    "database": {
      "driver": "sqlite",
      "sqlite": {},
      "postgres": {
        "installedBinDir": "/usr/lib/postgresql/15/bin",
        "rootUser": "postgres",
        "rootPw": "pyxel@748",
        "port": "5432"
      }
    },
    "syslogserver": {"enable": false, "host": "127.0.0.1", "port": 514, "format": "RFC3164"},
    "authManager": {
      "failMessage": "the account or password you entered is not correct.",
      "acccontDb": {
        "remindPasswordChange": false,
        "defaultAdmin": {
          "username": "admin",
          "password": "pyxel@748",
          "email": "admin@example.com",
          "active": true,
          "roleId": 1
        },
        "defaultRoles": [
          {"id": 1, "name": "Administrator", "description": "Role of Administrator", "permissions": ["PERM_ALL_RW"]}
        ],
        "defaultPermissions": [
          {"id": "PERM_ALL_RW", "name": "All Read/Write", "urls": {"*": "rw"}},
          {"id": "PERM_ALL_RO", "name": "All Read Only", "urls": {"*": "ro"}},
          {"id": "PERM_ACCOUNT_EXAMPLE", "name": "Permission Account Limit Read/Write", "urls": {
            "/users": "rw", "/roles": "rw", "/permissions": "ro", "/sessions": "ro", "/auth-lock": "ro",
            "/password-policy": "ro"
          }}
        ]
      },
      "accountSecurity": {
        "accountLock": {"enable": false, "failWindow": 15, "failTimes": 10, "lockWindow": 10},
        "fail2ban": {
          "enable": false,
          "maxRetryCount": 5, "maxRetryCountMin": 1, "maxRetryCountMax": 10,
          "findDuration": 10, "findDurationMin": 1, "findDurationMax": 1440,
          "bannedDuration": 5, "bannedDurationMin": 1, "bannedDurationMax": 60
        }
      },
      "sessionManager": {"timeoutMin": 1440, "maxCount": 1024, "maxCountByUser": 5, "idleTimeoutMin": 5},
      "passwordPolicy": {
        "lengthMin": 8,
        "atLeastOneDigit": false,
        "mixedUpperLowerLetters": false,
        "atLeastOneSpecial": false,
        "specialChars": "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./",
        "enableReminder": false,
        "reminderFrequencyDay": 180
      },
      "passwordBlackList": []
    }
  }
})json";

// The job values are also in kOverrideConfig, which wins, so of this text only the db block
// decides anything.
const std::string_view kDevicemgrDefaults = R"json({
  "devicemgr": {
    "db": {"driver": "sqlite3", "path": "dm-db.sqlite"},
    "job": {"maxCount": 100, "timeout": 300}
  }
})json";

// The port numbers are separate literals: 8884 stands under mqtt.broker, under prax and in four of
// the five dps protocol entries, and changing one does not change the others.
const std::string_view kRemoteDeviceHubDefaults = R"json({
  "remoteDeviceHub": {
    "services": {"prax": true, "ntp": false},
    "mqtt": {"broker": {"addr": "0.0.0.0", "port": 1884, "tlsPort": 8884}},
    "prax": {"addr": "0.0.0.0", "port": 1884, "tlsPort": 8884},
    "dps": {"service": {
      "sorq": {"protocols": {
        "lwm2m": {"authType": "psk", "hostName": "0.0.0.0", "port": 5788},
        "prax": {"authType": "psk", "hostName": "0.0.0.0", "port": 8884},
        "sparkplug": {"authType": "x509", "hostName": "0.0.0.0", "port": 8884}
      }},
      "ovant": {"protocols": {
        "sparkplug": {"authType": "x509", "hostName": "0.0.0.0", "port": 8884}
      }},
      "kestrix": {"protocols": {
        "prax": {"authType": "psk", "hostName": "0.0.0.0", "port": 8884}
      }}
    }}
  }
})json";

}  // namespace hub::prax
