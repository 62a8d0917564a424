#pragma once
// A stand-in secure device for tests: HTTPS on port 443 of one address with
// a certificate of a test authority, the api-info, login, logout and
// login-page endpoints of both API forms (every reply with "data" first),
// session cookie and XSRF checks on writes, and replies a test sets per
// method and path. Requests are recorded for the test to inspect.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mdns/message.hpp"

namespace plugins::testing {

// A certificate authority made for one test process, and the PEM file of
// its certificate (the trust anchor to configure).
class TestCa {
 public:
  explicit TestCa(const std::string& directory);
  ~TestCa();
  const std::string& anchor_file() const { return anchor_file_; }
  // Certificate and key (PEM) for a server at these IPv4 addresses.
  // An expired one when asked (valid until an hour ago).
  void Issue(const std::vector<std::string>& addresses, std::string* cert_pem, std::string* key_pem,
             bool expired = false) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string anchor_file_;
};

// One part of a multipart/form-data body.
struct SecurePart {
  std::string disposition;  // "form-data", or "attachment" under another media type
  std::string name;
  bool has_filename = false;
  std::string filename;
  std::string content_type;
  std::string content;
};
// Reads a multipart body by the boundary of its Content-Type value (whatever
// the media type: the client may name another one). False, with no parts,
// when there is no boundary or the body does not follow it to the final
// delimiter, or a part has no Content-Disposition.
bool ParseMultipart(const std::string& content_type, const std::string& body, std::vector<SecurePart>* parts);

struct SecureRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<SecurePart> parts;  // a multipart body read by ParseMultipart
};

struct SecureReply {
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty
  int delay_ms = 0;       // a slow device: the reply waits this long
  int drip_ms = 0;        // a trickling device: the reply goes out one byte per this long
  std::vector<std::string> cookies;  // each sent as a Set-Cookie line
};

struct SecureDeviceConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 443;
  // Empty: the empty-path form (endpoints right under the address).
  std::string api_prefix = "/api/v2/sdsci";
  std::string current_version = "/api/v2";
  std::string config_protocol = "sdsci";
  std::string account = "admin";
  std::string password = "moxa-Secret1";
  std::string token = "tok-0123456789";
  std::string mac1 = "00:90:E8:00:00:01";
  std::string lan2;  // empty: a one-LAN device
  std::string mac2;
  std::string model = "TS-2150";
  // The UDP probe responder on port 29168.
  bool udp_probe = false;
  // Where the probe responder binds; empty: `address`. "0.0.0.0" also hears
  // broadcasts.
  std::string probe_bind;
  bool udp_stray_first = false;  // a datagram with request id 1 before each reply
  bool expired_certificate = false;
  bool tls13_only = false;  // a device that speaks no TLS before 1.3
  // A device that reads requests slowly: a pause after each piece (with a
  // small receive buffer, so that a long body waits for it).
  int read_pause_ms = 0;
};

class SecureDeviceSim {
 public:
  SecureDeviceSim(const TestCa& ca, SecureDeviceConfig config);
  ~SecureDeviceSim();
  SecureDeviceSim(const SecureDeviceSim&) = delete;
  SecureDeviceSim& operator=(const SecureDeviceSim&) = delete;

  // Empty when listening, else what failed.
  const std::string& error() const { return error_; }
  // "sha256//" and the Base64 digest of the device's public key.
  const std::string& key_pin() const { return key_pin_; }
  // A fixed reply for "METHOD /path" (the whole path as the client sends it).
  void SetReply(const std::string& method, const std::string& path, SecureReply reply);
  std::vector<SecureRequest> Requests();
  void ClearRequests();
  // Trickled replies whose client went away before their headers were out.
  int CutHeads() const { return cut_heads_; }

 private:
  void Serve();
  void ServeProbes();
  SecureReply Handle(const SecureRequest& request, std::string* set_cookie);

  SecureDeviceConfig config_;
  std::string error_;
  std::string key_pin_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> cut_heads_{0};
  std::mutex lock_;  // guards replies_, requests_, sessions_
  std::map<std::string, SecureReply> replies_;
  std::vector<SecureRequest> requests_;
  std::vector<std::string> sessions_;
  int probe_socket_ = -1;
  std::thread thread_;
  std::thread probe_thread_;
};

// The mDNS answer of a secure device as it sends it: the PTR record in the
// answers; TXT, AAAA and A (last) as additional records.
struct SecureMdnsDevice {
  std::string instance = "TS-2150_00A1B2";  // the model before the first "_"
  std::string service = "_zorv._tcp";
  std::string config_protocol = "sdsci";
  std::string product_type = "serial";
  std::string mac = "00:90:E8:00:00:01";
  std::string ip1, mac1, ip2, mac2;
  std::string answered;  // the A record's address
  std::array<std::uint8_t, 16> ipv6{};
};
std::vector<common::mdns::Record> SecureMdnsRecords(const SecureMdnsDevice& device);

}  // namespace plugins::testing
