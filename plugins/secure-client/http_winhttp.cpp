// The HTTPS exchanges on WinHTTP, the Windows form of http.cpp (libcurl):
// the same interface and behaviour. WinHTTP keeps its certificate checks;
// where the settings ask for more (anchors, pins, a peer reached by
// address), our own checks of the peer pass before any byte of a request
// goes out to it (PeerCheck, SendOne). WinHTTP's
// own cookies and redirects are off: the shared jars and the same-host rule
// serve both forms.
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
#include <ws2tcpip.h>
// After windows.h, which the certificate and HTTP headers build on.
#include <wincrypt.h>
#include <winhttp.h>
// The system's TLS (Schannel) for a handshake of our own.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/platform/crypto.hpp"
#include "plugins/platform/private_file.hpp"
#include "plugins/secure-client/http_shared.hpp"

namespace plugins::secure {

using namespace http_shared;

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Internet {
  HINTERNET handle = nullptr;
  explicit Internet(HINTERNET h = nullptr) : handle(h) {}
  ~Internet() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
};

// ---- trust anchors and the peer's certificate ----

struct Store {
  HCERTSTORE handle = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ~Store() {
    if (handle != nullptr) ::CertCloseStore(handle, 0);
  }
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

bool ReadWholeFile(const std::wstring& path, std::string* out) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Anchor bundles are small; anything beyond a few MiB is no bundle.
  bool ok = ::GetFileSizeEx(file, &size) != 0 && size.QuadPart <= (16 << 20);
  if (ok) {
    out->resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    ok = out->empty() ||
         (::ReadFile(file, out->data(), static_cast<DWORD>(out->size()), &read, nullptr) != 0 &&
          read == out->size());
  }
  ::CloseHandle(file);
  return ok;
}

// Every certificate of a PEM text into the store; the number added.
int AddPem(HCERTSTORE store, const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    std::size_t start = at + kBegin.size();
    DWORD size = 0;
    const char* text = pem.data() + start;
    auto length = static_cast<DWORD>(end - start);
    if (::CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) &&
        size > 0) {
      std::vector<BYTE> der(size);
      if (::CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr) &&
          ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        ++added;
      }
    }
    at = end + kEnd.size();
  }
  return added;
}

// A hashed anchor's name: eight hexadecimal digits, a dot and a number, as
// the directory form of the anchors names them.
bool HashedName(std::wstring_view name) {
  if (name.size() < 10 || name[8] != L'.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!std::iswxdigit(name[i])) return false;
  }
  for (std::size_t i = 9; i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  return true;
}

// The configured anchors; false when a configured source gives none (no
// peer can then be trusted).
bool LoadAnchors(const HttpSettings& config, HCERTSTORE store) {
  int count = 0;
  if (!config.ca_file.empty()) {
    std::string pem;
    if (ReadWholeFile(Wide(config.ca_file), &pem)) count += AddPem(store, pem);
  }
  if (!config.ca_path.empty()) {
    std::wstring folder = Wide(config.ca_path);
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !HashedName(entry.cFileName))
          continue;
        std::string pem;
        if (ReadWholeFile(folder + entry.cFileName, &pem)) count += AddPem(store, pem);
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
  }
  return count > 0;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

// "sha256//<Base64 of the SHA-256 of the DER public key>" pins, separated
// by ';': does one name the certificate's key?
bool KeyPinned(PCCERT_CONTEXT cert, std::string_view pins) {
  BYTE* der = nullptr;
  DWORD size = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &size)) {
    return false;
  }
  std::uint8_t digest[32];
  platform::Sha256 hash;
  hash.Update({der, size});
  hash.Final(digest);
  ::LocalFree(der);
  std::string pin = Base64(digest, sizeof digest);
  while (!pins.empty()) {
    auto semicolon = pins.find(';');
    std::string_view one = Trim(pins.substr(0, semicolon));
    if (one.starts_with("sha256//") && one.substr(8) == pin) return true;
    pins = semicolon == std::string_view::npos ? std::string_view{} : pins.substr(semicolon + 1);
  }
  return false;
}

// The peer's chain must end in one of the anchors (null: in one of the
// system's roots) and pass the SSL policy for the server name: our own
// judgement of the peer, made before WinHTTP sends anything to it.
bool ChainTrusted(PCCERT_CONTEXT cert, HCERTSTORE anchors, const std::wstring& server, bool by_address) {
  HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra == nullptr) return false;
  if (anchors != nullptr) ::CertAddStoreToCollection(extra, anchors, 0, 0);
  if (cert->hCertStore != nullptr) ::CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = ::CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain) &&
            chain != nullptr && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0;
  if (ok && anchors != nullptr) {
    // Not trusted by the system is expected; any other fault is not.
    DWORD errors = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT anchor =
        ::CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    ok = errors == 0 && anchor != nullptr;
    if (anchor != nullptr) ::CertFreeCertificateContext(anchor);
  } else if (ok) {
    ok = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
  }
  if (ok) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // An address is matched by NamesAddress.
    ssl.fdwChecks = (anchors != nullptr ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                    (by_address ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
    ssl.pwszServerName = const_cast<wchar_t*>(server.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = anchors != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    ok = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) &&
         result.dwError == 0;
  }
  if (chain != nullptr) ::CertFreeCertificateChain(chain);
  ::CertCloseStore(extra, 0);
  return ok;
}

// The host as an address (4 or 16 bytes), empty for a name.
std::vector<BYTE> AddressOf(const std::wstring& host) {
  in_addr v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const BYTE*>(&v4);
    return {b, b + 4};
  }
  in6_addr v6{};
  if (::InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const BYTE*>(&v6);
    return {b, b + 16};
  }
  return {};
}

// A peer reached by address must name that address among its subject's
// alternative names, as the Linux form requires (not every system's policy
// matches addresses, so this check is ours).
bool NamesAddress(PCCERT_CONTEXT cert, const std::vector<BYTE>& address) {
  const CERT_INFO* info = cert->pCertInfo;
  PCERT_EXTENSION extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  ::LocalFree(names);
  return found;
}

// Our judgement of one request's peer, where the settings ask for more than
// WinHTTP's checks against the system's roots (anchors, pins, a peer
// reached by address). It is made before any byte of the request goes out:
// on the certificate of a handshake of our own (Handshake), which sends
// nothing else; only a peer it trusts gets the request, on WinHTTP's own
// connection with the checks ours replace switched off. That connection's
// peer is judged again when the request is about to go out (OnStatus, where
// the system cancels the send) and before the body goes.
struct PeerCheck {
  const HttpSettings* config = nullptr;
  HCERTSTORE anchors = nullptr;  // null: the system's roots
  std::wstring server;
  std::vector<BYTE> address;  // the server's, when reached by address
  Internet* request = nullptr;
  std::mutex* guard = nullptr;  // of `request`, shared with the exchange's watchdog
  bool refused = false;

  bool Verify(PCCERT_CONTEXT cert) const {
    return (address.empty() || NamesAddress(cert, address)) &&
           ChainTrusted(cert, anchors, server, !address.empty()) &&
           (config->pinned_public_key.empty() || KeyPinned(cert, config->pinned_public_key));
  }
  // The peer of a request's connection.
  bool Verify(HINTERNET handle) const {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!::WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
      return false;
    }
    bool ok = Verify(cert);
    ::CertFreeCertificateContext(cert);
    return ok;
  }

  // WinHTTP's checks that ours replace: the system's roots give way to the
  // anchors, and not every system's policy matches an address. Dates, usage
  // and host names stay WinHTTP's checks too.
  DWORD Replaced() const {
    return (anchors != nullptr ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
           (address.empty() ? 0 : SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
  }
};

// The second line: a peer that changed between our check and the send (the
// request goes out on a new connection) is refused where the system cancels
// a send whose request is closed.
void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<PeerCheck*>(context);
  if (check->refused || check->Verify(handle)) return;
  check->refused = true;
  HINTERNET taken = nullptr;
  {
    std::lock_guard lock(*check->guard);
    taken = std::exchange(check->request->handle, nullptr);
  }
  if (taken != nullptr) ::WinHttpCloseHandle(taken);
}

bool WriteAll(HINTERNET request, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    // Small chunks: a peer that reads slowly holds each write up for less.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 64u * 1024));
    if (!::WinHttpWriteData(request, data, chunk, &written) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// A TLS handshake of our own with the server, nothing sent but the
// handshake: the certificate it presents (null when none could be had in
// the time left). Schannel's own validation is off: the caller judges it.
class Handshake {
 public:
  Handshake() { started_ = ::WSAStartup(MAKEWORD(2, 2), &wsa_) == 0; }
  ~Handshake() {
    if (context_set_) ::DeleteSecurityContext(&context_);
    if (credentials_set_) ::FreeCredentialsHandle(&credentials_);
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (started_) ::WSACleanup();
  }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  PCCERT_CONTEXT Run(const std::wstring& host, INTERNET_PORT port, long connect_ms, long left_ms) {
    if (!started_ || !Connect(host, port, connect_ms, left_ms)) return nullptr;
    SCHANNEL_CRED config{};
    config.dwVersion = SCHANNEL_CRED_VERSION;
    config.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    credentials_set_ =
        ::AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                    nullptr, &config, nullptr, nullptr, &credentials_, nullptr) == SEC_E_OK;
    if (!credentials_set_) return nullptr;
    constexpr ULONG kWanted = ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONFIDENTIALITY | ISC_REQ_SEQUENCE_DETECT |
                              ISC_REQ_REPLAY_DETECT | ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_STREAM;
    auto* target = const_cast<SEC_WCHAR*>(host.c_str());
    std::string in;
    bool read = false;
    for (;;) {
      if (read) {
        char buffer[16 * 1024];
        int got = ::recv(socket_, buffer, sizeof buffer, 0);
        // Certificates of a handshake fit in far less.
        if (got <= 0 || in.size() + static_cast<std::size_t>(got) > (1u << 20)) return nullptr;
        in.append(buffer, static_cast<std::size_t>(got));
      }
      SecBuffer incoming[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc incoming_desc{SECBUFFER_VERSION, 2, incoming};
      SecBuffer outgoing{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outgoing_desc{SECBUFFER_VERSION, 1, &outgoing};
      ULONG attributes = 0;
      SECURITY_STATUS status = ::InitializeSecurityContextW(
          &credentials_, context_set_ ? &context_ : nullptr, target, kWanted, 0, 0,
          context_set_ ? &incoming_desc : nullptr, 0, context_set_ ? nullptr : &context_, &outgoing_desc,
          &attributes, nullptr);
      bool going = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
      bool sent = true;
      if (outgoing.pvBuffer != nullptr) {
        if (going) sent = SendAll(static_cast<const char*>(outgoing.pvBuffer), outgoing.cbBuffer);
        ::FreeContextBuffer(outgoing.pvBuffer);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        read = true;
        continue;
      }
      // The first call makes the context only when it succeeds.
      if (!context_set_ && !going) return nullptr;
      context_set_ = true;
      if (!going || !sent) return nullptr;
      if (status == SEC_E_OK) break;
      // Bytes of the next message already read are fed in before more.
      if (incoming[1].BufferType == SECBUFFER_EXTRA && incoming[1].cbBuffer > 0 &&
          incoming[1].cbBuffer <= in.size()) {
        in.erase(0, in.size() - incoming[1].cbBuffer);
        read = false;
      } else {
        in.clear();
        read = true;
      }
    }
    PCCERT_CONTEXT cert = nullptr;
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK)
      return nullptr;
    return cert;
  }

 private:
  bool Connect(const std::wstring& host, INTERNET_PORT port, long connect_ms, long left_ms) {
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    if (::GetAddrInfoW(host.c_str(), std::to_wstring(port).c_str(), &hints, &found) != 0) return false;
    for (ADDRINFOW* at = found; at != nullptr && socket_ == INVALID_SOCKET; at = at->ai_next) {
      SOCKET s = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
      if (s == INVALID_SOCKET) continue;
      // A connection within the connect limit, then blocking I/O within the
      // time left.
      u_long nonblocking = 1;
      ::ioctlsocket(s, FIONBIO, &nonblocking);
      bool connected = ::connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0;
      if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        fd_set failed = writable;
        long wait = std::max(std::min(connect_ms, left_ms), 1L);
        timeval limit{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000 * 1000)};
        connected = ::select(0, nullptr, &writable, &failed, &limit) == 1 && FD_ISSET(s, &writable);
      }
      nonblocking = 0;
      DWORD wait = static_cast<DWORD>(std::max(left_ms, 1L));
      if (connected && ::ioctlsocket(s, FIONBIO, &nonblocking) == 0 &&
          ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) == 0 &&
          ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) == 0) {
        socket_ = s;
      } else {
        ::closesocket(s);
      }
    }
    ::FreeAddrInfoW(found);
    return socket_ != INVALID_SOCKET;
  }

  bool SendAll(const char* data, std::size_t size) {
    while (size > 0) {
      int sent = ::send(socket_, data, static_cast<int>(std::min<std::size_t>(size, 1u << 20)), 0);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  WSADATA wsa_{};
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  CredHandle credentials_{};
  bool credentials_set_ = false;
  CtxtHandle context_{};
  bool context_set_ = false;
};

// ---- cookies ----

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Netscape-format fields of a cookie line.
struct CookieLine {
  std::string domain;
  bool tail = false;
  std::string path;
  bool secure = false;
  std::int64_t expires = 0;
  std::string name;
  std::string value;

  static bool Parse(std::string_view line, CookieLine* out) {
    std::string_view fields[7];
    for (int i = 0; i < 7; ++i) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos && i < 6) return false;
      fields[i] = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    }
    out->domain = fields[0];
    if (out->domain.starts_with("#HttpOnly_")) out->domain.erase(0, 10);
    out->tail = fields[1] == "TRUE";
    out->path = fields[2];
    out->secure = fields[3] == "TRUE";
    out->expires = std::strtoll(std::string(fields[4]).c_str(), nullptr, 10);
    out->name = fields[5];
    out->value = fields[6];
    return true;
  }
  std::string Text() const {
    std::string line = domain;
    line.append(1, '\t').append(tail ? "TRUE" : "FALSE").append(1, '\t').append(path);
    line.append(1, '\t').append(secure ? "TRUE" : "FALSE").append(1, '\t').append(std::to_string(expires));
    line.append(1, '\t').append(name).append(1, '\t').append(value);
    return line;
  }
  bool Expired(std::int64_t now) const { return expires != 0 && expires <= now; }
};

bool Numeric(std::string_view host) {
  return host.find_first_not_of("0123456789.") == std::string_view::npos ||
         host.find(':') != std::string_view::npos;
}

bool DomainMatches(const CookieLine& cookie, std::string_view host) {
  if (EqualNoCase(cookie.domain, host)) return true;
  if (!cookie.tail) return false;
  std::string_view domain = cookie.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (EqualNoCase(domain, host)) return true;
  return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
         EqualNoCase(host.substr(host.size() - domain.size()), domain);
}

bool PathMatches(std::string_view cookie_path, std::string_view path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (!path.starts_with(cookie_path)) return false;
  return path.size() == cookie_path.size() || cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

// The Cookie header's value for a request, empty when none applies: longer
// paths, domains and names first, then the older cookie, as the Linux form
// orders them.
std::string CookieValue(const std::vector<std::string>& jar, std::string_view host, std::string_view path,
                        bool https) {
  std::vector<CookieLine> matching;
  std::int64_t now = Now();
  for (const auto& line : jar) {
    CookieLine cookie;
    if (!CookieLine::Parse(line, &cookie) || cookie.Expired(now)) continue;
    if (!DomainMatches(cookie, host) || !PathMatches(cookie.path, path) || (cookie.secure && !https))
      continue;
    matching.push_back(std::move(cookie));
  }
  std::stable_sort(matching.begin(), matching.end(), [](const CookieLine& a, const CookieLine& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    if (a.domain.size() != b.domain.size()) return a.domain.size() > b.domain.size();
    return a.name.size() > b.name.size();
  });
  std::string value;
  for (const auto& cookie : matching) {
    if (!value.empty()) value += "; ";
    value.append(cookie.name).append(1, '=').append(cookie.value);
  }
  return value;
}

// The directory of a request path, a cookie's path when it names none.
std::string DefaultPath(std::string_view path) {
  path = path.substr(0, path.find('?'));
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// One Set-Cookie line into the jar: replaces the same cookie, or removes it
// when already expired.
void TakeCookie(std::vector<std::string>* jar, std::string_view header, const std::string& host,
                std::string_view request_path, bool https) {
  CookieLine cookie;
  auto semicolon = header.find(';');
  std::string_view pair = Trim(header.substr(0, semicolon));
  auto equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  cookie.name = Trim(pair.substr(0, equals));
  cookie.value = Trim(pair.substr(equals + 1));
  if (cookie.name.empty() || cookie.name.find_first_of("\t\r\n") != std::string::npos ||
      cookie.value.find_first_of("\t\r\n") != std::string::npos) {
    return;
  }
  cookie.domain = host;
  cookie.path = DefaultPath(request_path);
  bool max_age = false;
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
  while (!rest.empty()) {
    auto next = rest.find(';');
    std::string_view attribute = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    auto eq = attribute.find('=');
    std::string_view key = Trim(attribute.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : Trim(attribute.substr(eq + 1));
    if (EqualNoCase(key, "secure")) {
      cookie.secure = true;
    } else if (EqualNoCase(key, "path")) {
      if (value.starts_with('/') && value.find('\t') == std::string_view::npos) cookie.path = value;
    } else if (EqualNoCase(key, "domain")) {
      if (value.starts_with('.')) value.remove_prefix(1);
      if (value.empty() || EqualNoCase(value, host)) continue;
      // Only a domain the host belongs to, and never for an address.
      if (Numeric(host) || host.size() <= value.size() || host[host.size() - value.size() - 1] != '.' ||
          !EqualNoCase(std::string_view(host).substr(host.size() - value.size()), value)) {
        return;
      }
      cookie.domain = "." + std::string(value);
      cookie.tail = true;
    } else if (EqualNoCase(key, "max-age")) {
      char* end = nullptr;
      std::string number(value);
      long long seconds = std::strtoll(number.c_str(), &end, 10);
      if (number.empty() || *end != '\0') continue;
      max_age = true;
      cookie.expires = seconds <= 0 ? 1 : Now() + seconds;
    } else if (EqualNoCase(key, "expires") && !max_age) {
      SYSTEMTIME when{};
      FILETIME file{};
      if (::WinHttpTimeToSystemTime(Wide(value).c_str(), &when) && ::SystemTimeToFileTime(&when, &file)) {
        ULARGE_INTEGER ticks{};
        ticks.LowPart = file.dwLowDateTime;
        ticks.HighPart = file.dwHighDateTime;
        auto seconds = static_cast<std::int64_t>(ticks.QuadPart / 10000000ull) - 11644473600ll;
        cookie.expires = seconds <= 0 ? 1 : seconds;
      }
    }
  }
  // A secure cookie only from a secure origin.
  if (cookie.secure && !https) return;
  std::string key = CookieKey(cookie.Text());
  std::erase_if(*jar, [&](const std::string& line) { return CookieKey(line) == key; });
  if (!cookie.Expired(Now())) jar->push_back(cookie.Text());
}

// ---- the exchange ----

// The parts of a URL WinHTTP connects with.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
  std::string path_text;
  std::string host_name;  // for cookie domains
};

// Both connect to the same server (the scheme is the exchange's for both).
bool SameServer(const Target& a, const Target& b) {
  return a.port == b.port && EqualNoCase(a.host_name, b.host_name);
}

// A reply's headers, at most: as Windows' own default, far more than a
// device sends, and bounds the time and memory a flood of lines can take.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

bool Crack(const std::string& scheme, const std::string& url, Target* out) {
  std::wstring full = Wide(url.find("://") == std::string::npos ? scheme + "://" + url : url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(full.c_str(), static_cast<DWORD>(full.size()), 0, &parts)) return false;
  // The scheme of the exchange, never another one (a redirect's).
  bool https = scheme == "https";
  if (parts.nScheme != (https ? INTERNET_SCHEME_HTTPS : INTERNET_SCHEME_HTTP)) return false;
  out->host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out->port = parts.nPort;
  out->path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) out->path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out->path.empty()) out->path = L"/";
  out->path_text = Narrow(out->path);
  out->host_name = Narrow(out->host);
  return !out->host.empty();
}

// A Location value as the URL it names, relative to `url`.
std::string Resolve(const std::string& scheme, const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return scheme + ":" + location;
  std::string base = url.find("://") == std::string::npos ? scheme + "://" + url : url;
  std::size_t authority = base.find("://") + 3;
  std::size_t path = base.find_first_of("/?#", authority);
  std::string origin = base.substr(0, path);
  if (location.starts_with('/')) return origin + location;
  std::string directory =
      path == std::string::npos ? "/" : base.substr(path, base.find_first_of("?#", path) - path);
  directory = directory.substr(0, directory.rfind('/') + 1);
  return origin + directory + location;
}

// How one request goes out: its method, the headers beyond the cookies and
// its body, written again for every redirect.
struct Outgoing {
  std::wstring method;
  std::vector<std::string> headers;
  // Total body length, and a writer of the body into the request.
  std::uint64_t length = 0;
  std::string fixed;  // the body when it is all in memory
  bool (*stream)(HINTERNET request, void* user) = nullptr;
  void* user = nullptr;
};

// Where a reply's body goes: false stops the exchange (bound reached).
struct Incoming {
  virtual ~Incoming() = default;
  virtual bool Take(const char* data, std::size_t size) = 0;
  // A redirect's body is dropped and another follows.
  virtual bool Restart() = 0;
};

void SetTimeouts(HINTERNET request, long left_ms, long connect_ms) {
  int left = static_cast<int>(std::max(left_ms, 1L));
  int connect = static_cast<int>(std::max(std::min(left_ms, connect_ms), 1L));
  ::WinHttpSetTimeouts(request, left, connect, left, left);
  DWORD wait = static_cast<DWORD>(left);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
}

long LeftMs(Clock::time_point end) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

// The end of the exchange for a request's blocking calls: WinHTTP's own
// time-outs bound each call, not the whole (a peer that trickles its
// headers or reads an upload slowly would stretch it without end, and not
// every WinHTTP honours the wait for the headers). When the end passes,
// the request is closed, which ends any call blocked on it.
class Watchdog {
 public:
  Watchdog(Internet* request, std::mutex* guard, long left_ms) : request_(request), guard_(guard) {
    if (!::CreateTimerQueueTimer(&timer_, nullptr, Fire, this, static_cast<DWORD>(std::max(left_ms, 1L)), 0,
                                 WT_EXECUTEONLYONCE)) {
      timer_ = nullptr;
    }
  }
  // Waits for a running Fire: the request is then the caller's alone.
  ~Watchdog() {
    if (timer_ != nullptr) ::DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool armed() const { return timer_ != nullptr; }
  bool fired() const {
    std::lock_guard lock(*guard_);
    return fired_;
  }

 private:
  static void CALLBACK Fire(PVOID self, BOOLEAN) {
    auto* dog = static_cast<Watchdog*>(self);
    HINTERNET taken = nullptr;
    {
      std::lock_guard lock(*dog->guard_);
      dog->fired_ = true;
      taken = std::exchange(dog->request_->handle, nullptr);
    }
    if (taken != nullptr) ::WinHttpCloseHandle(taken);
  }

  Internet* request_;
  std::mutex* guard_;
  HANDLE timer_ = nullptr;
  bool fired_ = false;
};

// Sends the request; with our own checks of the peer (`own`), its body not
// before they passed on the connection it goes out on (the caller judged
// the peer before anything went out).
bool SendOne(HINTERNET request, const Outgoing& out, PeerCheck* check, bool own) {
  DWORD total = static_cast<DWORD>(out.length);
  bool fixed = out.stream == nullptr;
  bool body_now = fixed && !own && !out.fixed.empty();
  LPVOID data = body_now ? const_cast<char*>(out.fixed.data()) : WINHTTP_NO_REQUEST_DATA;
  DWORD data_size = body_now ? static_cast<DWORD>(out.fixed.size()) : 0;
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, data_size, total,
                            reinterpret_cast<DWORD_PTR>(check))) {
    return false;
  }
  if (check->refused) return false;
  if (own && !check->Verify(request)) {
    check->refused = true;
    return false;
  }
  if (fixed) return body_now || WriteAll(request, out.fixed.data(), out.fixed.size());
  return out.stream(request, out.user);
}

// The outcome of a whole exchange.
struct Result {
  bool ok = false;
  DWORD error = 0;
  DWORD status = 0;
};

// One exchange, following redirects (when asked) only while they stay on
// the host of the first URL: the session token and cookies must not reach
// another one. The time limit holds for the whole exchange, redirects
// included, and never runs past the thread's deadline.
class Exchange {
 public:
  Exchange(const HttpSettings& config, const char* scheme, const std::string& url)
      : config_(config), scheme_(scheme), host_(HostOf(url)), jar_(CookiesOf(host_)) {}
  // The jar goes back whatever the outcome, as cookies of a reply count.
  ~Exchange() { StoreCookies(host_, std::move(jar_)); }

  Result Run(const std::string& first_url, int follow, long timeout_ms, long connect_ms, bool newest_tls,
             const Outgoing& out, Incoming& in) {
    Result result;
    Clock::time_point end = ExchangeEnd(timeout_ms);
    std::string url = first_url;
    bool https = scheme_ == "https";
    Store anchors;
    bool own_anchors = https && (!config_.ca_file.empty() || !config_.ca_path.empty());
    if (own_anchors && (anchors.handle == nullptr || !LoadAnchors(config_, anchors.handle))) {
      result.error = ERROR_WINHTTP_SECURE_INVALID_CA;
      return result;
    }
    Internet session(::WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.handle == nullptr) {
      result.error = ::GetLastError();
      return result;
    }
    DWORD protocols =
        WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | (newest_tls ? WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 : 0);
    if (!::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      // Systems before TLS 1.3 refuse its flag.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      ::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    DWORD header_bytes = kMaxHeaderBytes;
    ::WinHttpSetOption(session.handle, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_bytes,
                       sizeof header_bytes);
    // What the first URL connects to: redirects stay there.
    Target first;
    for (int hop = 0;; ++hop) {
      long left = LeftMs(end);
      if (left <= 0) {
        result.error = ERROR_WINHTTP_TIMEOUT;
        return result;
      }
      Target target;
      if (!Crack(scheme_, url, &target)) {
        result.error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
        return result;
      }
      if (hop == 0) first = target;
      Internet connection(::WinHttpConnect(session.handle, target.host.c_str(), target.port, 0));
      if (connection.handle == nullptr) {
        result.error = ::GetLastError();
        return result;
      }
      const wchar_t* accept[] = {L"*/*", nullptr};
      // Guards the request handle, which the watchdog (or the check of the
      // peer) may close while a call of this thread blocks on it.
      std::mutex guard;
      Internet request(::WinHttpOpenRequest(connection.handle, out.method.c_str(), target.path.c_str(),
                                            nullptr, WINHTTP_NO_REFERER, accept,
                                            https ? WINHTTP_FLAG_SECURE : 0));
      if (request.handle == nullptr) {
        result.error = ::GetLastError();
        return result;
      }
      Watchdog watchdog(&request, &guard, left);
      if (!watchdog.armed()) {
        result.error = ::GetLastError();
        return result;
      }
      // The watchdog's close makes every later call on it fail; the cause
      // is then the end of the exchange.
      HINTERNET handle = request.handle;
      auto failed = [&](DWORD error) {
        result.error = watchdog.fired() ? static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT) : error;
        return result;
      };
      DWORD off = WINHTTP_DISABLE_COOKIES;
      ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      ::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
      PeerCheck check;
      check.config = &config_;
      check.anchors = own_anchors ? anchors.handle : nullptr;
      check.server = target.host;
      check.address = AddressOf(target.host);
      check.request = &request;
      check.guard = &guard;
      bool own = https && (own_anchors || !check.address.empty() || !config_.pinned_public_key.empty());
      if (own) {
        // A peer our checks refuse gets nothing, not even the headers.
        PCCERT_CONTEXT cert = Handshake().Run(target.host, target.port, connect_ms, left);
        if (cert == nullptr) {
          result.error = ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
          return result;
        }
        bool trusted = check.Verify(cert);
        ::CertFreeCertificateContext(cert);
        if (!trusted) {
          result.error = ERROR_WINHTTP_SECURE_FAILURE;
          return result;
        }
        DWORD flags = check.Replaced();
        if (flags != 0) ::WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        ::WinHttpSetStatusCallback(handle, OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
      }
      for (const auto& line : out.headers) {
        std::wstring header = Wide(line);
        ::WinHttpAddRequestHeaders(handle, header.c_str(), static_cast<DWORD>(-1),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
      }
      std::string cookies = CookieValue(jar_, target.host_name, target.path_text, https);
      if (!cookies.empty()) {
        std::wstring header = Wide("Cookie: " + cookies);
        ::WinHttpAddRequestHeaders(handle, header.c_str(), static_cast<DWORD>(-1),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
      }
      // A handshake of our own (above) took some of the time left.
      left = LeftMs(end);
      if (left <= 0) {
        result.error = ERROR_WINHTTP_TIMEOUT;
        return result;
      }
      SetTimeouts(handle, left, connect_ms);
      bool sent = SendOne(handle, out, &check, own) && !watchdog.fired();
      if (!sent || check.refused) {
        DWORD error = ::GetLastError();
        if (check.refused) {
          result.error = ERROR_WINHTTP_SECURE_FAILURE;
          return result;
        }
        return failed(error);
      }
      SetTimeouts(handle, std::max(LeftMs(end), 1L), connect_ms);
      // Once the watchdog closed it, the handle's value is no longer ours.
      if (!::WinHttpReceiveResponse(handle, nullptr) || watchdog.fired()) return failed(::GetLastError());
      DWORD status = 0;
      DWORD size = sizeof status;
      ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
      result.status = status;
      // All headers at once, each looked at once: a reply of many lines
      // costs no more than its size.
      std::string head = Header(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF);
      if (watchdog.fired()) return failed(ERROR_WINHTTP_TIMEOUT);
      if (head.size() > kMaxHeaderBytes) return failed(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
      TakeCookies(head, target, https);
      std::string location = Header(handle, WINHTTP_QUERY_LOCATION);
      if (follow == 1 && status >= 300 && status <= 399 && !location.empty()) {
        std::string next = Resolve(scheme_, url, location);
        // Judged on the host and port WinHTTP will connect to, as it reads
        // the URL, and on the text as well.
        Target to;
        if (HostOf(next) != host_ || !Crack(scheme_, next, &to) || !SameServer(to, first) ||
            hop >= config_.max_redirects || !in.Restart()) {
          result.error = ERROR_WINHTTP_REDIRECT_FAILED;
          return result;
        }
        url = next;
        continue;
      }
      if (!ReadBody(handle, end, watchdog, in, &result.error)) return failed(result.error);
      result.ok = true;
      return result;
    }
  }

 private:
  static std::string Header(HINTERNET request, DWORD query, DWORD* index = WINHTTP_NO_HEADER_INDEX) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          index);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, index))
      return {};
    value.resize(size / sizeof(wchar_t));
    return Narrow(value);
  }

  // The Set-Cookie lines of a reply's headers, as many as a jar keeps and
  // some to spare (later ones could not be kept anyway).
  void TakeCookies(std::string_view head, const Target& target, bool https) {
    static constexpr std::string_view kName = "set-cookie:";
    std::size_t taken = 0;
    while (!head.empty() && taken < 4 * kCookiesPerHost) {
      auto end = head.find("\r\n");
      std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
      if (line.size() < kName.size() || !EqualNoCase(line.substr(0, kName.size()), kName)) continue;
      TakeCookie(&jar_, Trim(line.substr(kName.size())), target.host_name, target.path_text, https);
      ++taken;
    }
  }

  static bool ReadBody(HINTERNET request, Clock::time_point end, const Watchdog& watchdog, Incoming& in,
                       DWORD* error) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      long left = LeftMs(end);
      if (left <= 0 || watchdog.fired()) {
        *error = ERROR_WINHTTP_TIMEOUT;
        return false;
      }
      DWORD wait = static_cast<DWORD>(left);
      ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
      DWORD read = 0;
      if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        *error = ::GetLastError();
        return false;
      }
      if (read == 0) return true;
      if (!in.Take(buffer.data(), read)) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
      }
    }
  }

  const HttpSettings& config_;
  std::string scheme_;
  std::string host_;
  std::vector<std::string> jar_;
};

// A reply into memory, no longer than the caller's buffer can take.
struct Collector : Incoming {
  std::string body;
  std::size_t limit = 0;
  bool Take(const char* data, std::size_t size) override {
    // Nothing longer than the caller's buffer can be handed on, so the rest
    // of a longer reply is not kept either.
    if (body.size() + size > limit) return false;
    body.append(data, size);
    return true;
  }
  bool Restart() override {
    body.clear();
    return true;
  }
};

struct FileSink : Incoming {
  platform::PrivateFile* file = nullptr;
  std::int64_t written = 0;
  std::int64_t limit = 0;
  bool Take(const char* data, std::size_t size) override {
    if (written + static_cast<std::int64_t>(size) > limit) return false;
    if (std::fwrite(data, 1, size, file->get()) != size) return false;
    written += static_cast<std::int64_t>(size);
    return true;
  }
  bool Restart() override {
    // A redirect's own body is dropped whole, not just written over: a
    // shorter answer after it would keep its tail.
    written = 0;
    return file->Restart();
  }
};

void AddHeader(std::vector<std::string>* headers, const char* line) {
  if (line != nullptr && line[0] != '\0') headers->emplace_back(line);
}

bool NamesHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& line) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           EqualNoCase(line.substr(0, name.size()), name);
  });
}

}  // namespace

int sdsc_HttpInit() {
  sdsc_HttpSetSettings(LoadSettings());
  return 1;
}

int sdsc_HttpRequest(int method, const char* url, int follow, const char* scheme, const char* header1,
                     const char* header2, const char* body, char* reply, std::size_t reply_size,
                     std::int32_t* status, int clear_cookies, int no_lock) {
  // Refused calls never wait for the lock, so they hold up no other thread.
  if (method < 0 || method > 4 || !ArgumentsValid(url, follow, scheme) || reply == nullptr ||
      reply_size == 0) {
    return -1;
  }
  std::unique_lock<std::mutex> lock(RequestLock(), std::defer_lock);
  if (no_lock == 0) lock.lock();

  HttpSettings config = sdsc_HttpSettings();
  Outgoing out;
  out.method = Wide(kMethods[method]);
  AddHeader(&out.headers, header1);
  AddHeader(&out.headers, header2);
  const char* payload = body == nullptr ? "" : body;
  if (method != kGet || payload[0] != '\0') {
    out.fixed = payload;
    out.length = out.fixed.size();
    if (!NamesHeader(out.headers, "Content-Type")) {
      out.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    }
  }
  Collector collector;
  collector.limit = reply_size - 1;
  Result result;
  {
    Exchange exchange(config, scheme, url);
    result = exchange.Run(url, follow, config.request_timeout_ms, kConnectTimeoutMs, false, out, collector);
  }
  if (!result.ok) return -2;
  std::memcpy(reply, collector.body.data(), collector.body.size());
  reply[collector.body.size()] = '\0';
  if (std::strstr(reply, "{\"data\":") == nullptr && !Exempt(url)) return -2;
  if (status != nullptr) *status = static_cast<std::int32_t>(result.status);
  if (clear_cookies == 1) sdsc_HttpDropCookies(url);
  return 1;
}

int sdsc_HttpDownload(const char* url, int follow, const char* scheme, const char* path,
                      std::int32_t* status) {
  if (!ArgumentsValid(url, follow, scheme) || path == nullptr || path[0] == '\0') return -1;
  std::lock_guard lock(RequestLock());
  // A configuration carries the device's accounts: it is its owner's alone,
  // and takes the path's place only once complete.
  platform::PrivateFile file(path);
  if (!file) return -1;
  HttpSettings config = sdsc_HttpSettings();
  Outgoing out;
  out.method = L"GET";
  out.headers.emplace_back("Content-Type: application/octet-stream");
  FileSink sink;
  sink.file = &file;
  sink.limit = config.max_download_bytes;
  Result result;
  {
    Exchange exchange(config, scheme, url);
    result =
        exchange.Run(url, follow, config.transfer_timeout_ms, config.transfer_timeout_ms, true, out, sink);
  }
  // An error page is no configuration file: none is left at the path.
  bool wanted = result.ok && result.status >= 200 && result.status <= 299;
  bool closed = !wanted || file.Commit();
  // DeleteFile removes files only: a folder at the path is not the host's
  // old file.
  if (!wanted) ::DeleteFileA(path);
  if (!result.ok || !closed) {
    if (!result.ok) {
      std::fprintf(stderr, "download failed: WinHTTP error %lu\n", static_cast<unsigned long>(result.error));
    } else {
      std::fprintf(stderr, "download failed: cannot write the file\n");
    }
    return -2;
  }
  if (status != nullptr) *status = static_cast<std::int32_t>(result.status);
  return 1;
}

namespace {

// The media type of a file part by its name's extension, as the Linux form
// names it.
const char* FileType(std::string_view name) {
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".gif", "image/gif"},      {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".png", "image/png"},      {".svg", "image/svg+xml"}, {".txt", "text/plain"},
      {".htm", "text/html"},      {".html", "text/html"},    {".pdf", "application/pdf"},
      {".xml", "application/xml"}};
  for (const auto& [extension, type] : kTypes) {
    std::string_view ext(extension);
    if (name.size() >= ext.size() && EqualNoCase(name.substr(name.size() - ext.size()), ext)) return type;
  }
  return "application/octet-stream";
}

// A quoted form-data parameter: quotes and line breaks escaped.
std::string Quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// The multipart body around the file's bytes, read from the file for every
// send.
struct FormBody {
  std::FILE* file = nullptr;
  std::uint64_t file_size = 0;
  std::string head;  // up to the file's bytes
  std::string tail;  // after them
};

bool StreamForm(HINTERNET request, void* user) {
  auto* form = static_cast<FormBody*>(user);
  if (!WriteAll(request, form->head.data(), form->head.size())) return false;
  if (std::fseek(form->file, 0, SEEK_SET) != 0) return false;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t left = form->file_size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::size_t got = std::fread(buffer.data(), 1, want, form->file);
    // A file that changed size since would break the announced length.
    if (got != want || !WriteAll(request, buffer.data(), got)) return false;
    left -= got;
  }
  return WriteAll(request, form->tail.data(), form->tail.size());
}

}  // namespace

namespace http_shared {

int Upload(const char* url, int follow, const char* scheme, const char* header1, const char* header2,
           const char* path, const char* config_text, char* reply, std::size_t reply_size,
           std::int32_t* status) {
  if (!ArgumentsValid(url, follow, scheme) || path == nullptr || reply == nullptr || reply_size == 0)
    return -1;
  std::lock_guard lock(RequestLock());
  HttpSettings config = sdsc_HttpSettings();
  FormBody form;
  form.file = std::fopen(path, "rb");
  if (form.file == nullptr) return -2;
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{form.file};
  if (_fseeki64(form.file, 0, SEEK_END) != 0) return -2;
  long long size = _ftelli64(form.file);
  // WinHTTP announces lengths below 4 GiB.
  if (size < 0 || size > 0xF0000000ll) return -2;
  form.file_size = static_cast<std::uint64_t>(size);

  Outgoing out;
  out.method = L"POST";
  AddHeader(&out.headers, header1);
  AddHeader(&out.headers, header2);
  // A caller's media type names the form (with the boundary added); parts
  // of a form other than form-data are attachments.
  std::string type = "multipart/form-data";
  for (auto it = out.headers.begin(); it != out.headers.end();) {
    if (it->size() > 12 && (*it)[12] == ':' &&
        EqualNoCase(std::string_view(*it).substr(0, 12), "Content-Type")) {
      type = Trim(std::string_view(*it).substr(13));
      it = out.headers.erase(it);
    } else {
      ++it;
    }
  }
  const char* disposition = EqualNoCase(type, "multipart/form-data") ? "form-data" : "attachment";
  std::random_device random;
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "------------------------%08x%08x", random(), random());
  out.headers.push_back("Content-Type: " + type + "; boundary=" + boundary);
  std::string_view name(path);
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  form.head = std::string("--") + boundary + "\r\nContent-Disposition: " + disposition + "; name=\"" +
              (config_text != nullptr ? "system_config_file" : "") + "\"; filename=\"" + Quoted(name) +
              "\"\r\nContent-Type: " + FileType(name) + "\r\n\r\n";
  form.tail = "\r\n";
  if (config_text != nullptr) {
    form.tail += std::string("--") + boundary + "\r\nContent-Disposition: " + disposition +
                 "; name=\"update_network_setting\"\r\n\r\n" + config_text + "\r\n";
  }
  form.tail += std::string("--") + boundary + "--\r\n";

  out.length = form.head.size() + form.file_size + form.tail.size();
  out.stream = StreamForm;
  out.user = &form;
  Collector collector;
  collector.limit = reply_size - 1;
  Result result;
  {
    Exchange exchange(config, scheme, url);
    result = exchange.Run(url, follow, config.transfer_timeout_ms, config.transfer_timeout_ms, true, out,
                          collector);
  }
  if (!result.ok) return -2;
  std::memcpy(reply, collector.body.data(), collector.body.size());
  reply[collector.body.size()] = '\0';
  if (status != nullptr) *status = static_cast<std::int32_t>(result.status);
  return 1;
}

}  // namespace http_shared

}  // namespace plugins::secure
