// NETCONF over SSH against a server of our own on 127.0.0.1 (each case runs
// in a network namespace of its own, so the standard port 830 is free).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/netconf.hpp"
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/testing/netconf_server.hpp"
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/tsn.hpp"

namespace hub::device::tsn::netconf {
namespace {

using testing::Behaviour;
using testing::NetconfServer;
using testing::Reply;
using testing::ReplyTo;

// The one flag sets both what the server announces in its hello and how the reply is framed; if
// they differed, the client would reject the reply. The lambda captures by value because it runs
// later, on a server thread.
Behaviour Answering(std::string inner, bool chunked = true) {
  Behaviour b;
  b.chunked = chunked;
  b.reply = [inner, chunked](const std::string& rpc) {
    return Reply{Frame(chunked ? Framing::Chunked : Framing::EndOfMessage, ReplyTo(rpc, inner))};
  };
  return b;
}

// The server makes a new key each time it is constructed, so the options fit only the server
// passed in.
Options Trusting(const NetconfServer& server) {
  Options o;
  o.hostKey = server.HostKey();
  return o;
}

// Replaces the trust settings used by the feature path, so the tests that call it reset them with
// SetTrust(nullptr) at their end. A failed ASSERT here leaves only this helper; the calling test
// carries on.
void TrustOnly(const std::string& address, const network::Sha256& key) {
  network::TrustSettings settings;
  settings.trustedDeviceHostKeys[address] = network::FormatHostKeyFingerprint(key);
  auto trust = network::Trust::Make(settings);
  ASSERT_TRUE(trust.has_value()) << trust.error();
  network::SetTrust(*trust);
}

// A port of 0 stands for credentials that name none, which ends up as kDefaultPort.
schema::FeatureParams Switch(uint16_t sshPort) {
  schema::FeatureParams p;
  p.Device.ip = "127.0.0.1";
  p.LibArgs = {{"plugin", "switchTSN"}};
  p.Secrets.netconf = schema::NETCONF{"admin", "secret", sshPort};
  return p;
}

// The count includes the descriptor that the directory iterator itself holds. That one is there on
// every call, so two counts can be compared, and the result is never 0.
size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs the whole path, from JSON input through the feature table and the plugin to the bytes the
// server received.
TEST(Qbv, TheFeatureSendsTheEditConfigToPort830AndReturnsTheReply) {
  NetconfServer server(830, Answering("<ok/>"));
  TrustOnly("127.0.0.1", server.HostKey());
  auto object = FeatureMap().GetFeatureByName("IEEE802Dot1Qbv");
  ASSERT_TRUE(object.has_value());
  const std::string input = R"({"InterfacesGateParameters":[{"InterfaceId":3,"GateParameters":{"GateEnabled":false}}]})";
  auto bound = object->Bind(schema::BindSource(nlohmann::json::parse(input)));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  auto out = object->Plugins.at("local").at("switchTSN")(Switch(0), *bound);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The plugin's result is a JSON string, so its dump carries the quotes.
  EXPECT_EQ(out->dump(), R"("<ok/>")");

  EXPECT_EQ(server.Logins(), (std::vector<std::pair<std::string, std::string>>{{"admin", "secret"}}));
  EXPECT_EQ(server.Subsystems(), std::vector<std::string>{"netconf"});
  // The sizes are asserted before the first element is read; an ASSERT stops the test where an
  // EXPECT would go on to index an empty vector.
  ASSERT_EQ(server.ClientHellos().size(), 1u);
  EXPECT_EQ(server.ClientHellos()[0], ClientHello());
  ASSERT_EQ(server.Rpcs().size(), 1u);
  const std::string rpc = server.Rpcs()[0];
  // The id depends on how many rpcs the process has sent before, so it is read back from the rpc
  // and used to rebuild the expected text.
  const std::string id = testing::MessageId(rpc);
  ASSERT_FALSE(id.empty());
  schema::GclTableInput in = std::any_cast<schema::GclTableInput>(*bound);
  EXPECT_EQ(rpc, BuildRpc(std::stoull(id), *generateQbvXml(in.InterfacesGateParameters)));
  // The comparison above uses the same generator on both sides and would not notice wrong XML;
  // this literal fragment does.
  EXPECT_NE(rpc.find("<interface><name>3</name><sched:gate-parameters xc:operation=\"replace\">"
                     "<sched:gate-enabled>false</sched:gate-enabled></sched:gate-parameters></interface>"),
            std::string::npos);
  network::SetTrust(nullptr);
}

// Nothing listens on 830 here, so falling back to the default port would fail with a refused
// connection.
TEST(Qbv, TheCredentialsPortIsUsed) {
  NetconfServer server(2830, Answering("<ok/>"));
  TrustOnly("127.0.0.1", server.HostKey());
  auto out = SetQbv(Switch(2830), {});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "<ok/>");
  network::SetTrust(nullptr);
}

TEST(ConfigDevice, BothFramingsAndAFreshMessageIdPerRpc) {
  // The server lives for one round of the loop; its destructor frees port 830 for the next.
  for (bool chunked : {false, true}) {
    NetconfServer server(830, Answering("<data><gate>on</gate></data>", chunked));
    auto first = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", Trusting(server));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "<data><gate>on</gate></data>");
    auto second = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", Trusting(server));
    ASSERT_TRUE(second.has_value()) << second.error();
    // The server records an rpc before it answers, so once both calls have returned both entries
    // are present.
    auto rpcs = server.Rpcs();
    ASSERT_EQ(rpcs.size(), 2u);
    EXPECT_NE(testing::MessageId(rpcs[0]), testing::MessageId(rpcs[1]));
    EXPECT_EQ(server.Sessions(), 2) << "a connection per request";
  }
}

TEST(ConfigDevice, TheHostKeyMustBeTheTrustedOneBeforeThePasswordIsSent) {
  NetconfServer server(830, Answering("<ok/>"));
  // No host key is set, which must refuse every key, not accept any.
  Options none;
  auto untrusted = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", none);
  ASSERT_FALSE(untrusted.has_value());
  const std::string fingerprint = network::FormatHostKeyFingerprint(server.HostKey());
  EXPECT_EQ(untrusted.error(), "ssh: the host key " + fingerprint +
                                   " of 127.0.0.1 is not trusted: no fingerprint is set for this address in "
                                   "trustedDeviceHostKeys");
  Options other;
  other.hostKey = network::Sha256{};
  auto wrong = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "ssh: the host key " + fingerprint +
                               " of 127.0.0.1 does not match the fingerprint set in trustedDeviceHostKeys");
  // Both attempts got as far as a connection, as the session count below shows, yet no password
  // reached the server.
  EXPECT_TRUE(server.Logins().empty());
  EXPECT_EQ(server.Sessions(), 2);

  // Through the feature: a key trusted for another address does not count.
  TrustOnly("127.0.0.2", server.HostKey());
  auto viaFeature = SetQbv(Switch(0), {});
  ASSERT_FALSE(viaFeature.has_value());
  EXPECT_NE(viaFeature.error().find("is not trusted"), std::string::npos) << viaFeature.error();
  EXPECT_TRUE(server.Logins().empty());
  network::SetTrust(nullptr);
}

TEST(ConfigDevice, AWrongPasswordFails) {
  NetconfServer server(830, Answering("<ok/>"));
  // The host key matches, so the login is the first step that can fail.
  auto out = ConfigDevice("127.0.0.1", "admin", "guess", 0, "<get/>", Trusting(server));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "ssh: authentication failed for user admin");
  EXPECT_TRUE(server.Rpcs().empty());
}

TEST(ConfigDevice, EmptyCredentialsSendNothing) {
  NetconfServer server(830, Answering("<ok/>"));
  auto out = ConfigDevice("127.0.0.1", "", "", 0, "<get/>", Trusting(server));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "netconf credentials are empty");
  // Zero sessions shows that the refusal came before any connection was made.
  EXPECT_EQ(server.Sessions(), 0);
}

TEST(ConfigDevice, TheDevicesRpcErrorIsTheError) {
  // The reply is well formed and carries the right message-id, so the rpc-error inside is the only
  // reason for the call to fail.
  NetconfServer server(830, Answering("<rpc-error><error-type>application</error-type>"
                                      "<error-tag>invalid-value</error-tag><error-severity>error</error-severity>"
                                      "<error-message>gate list too long</error-message></rpc-error>"));
  auto out = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", Trusting(server));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "netconf rpc [error] 'gate list too long'");
}

TEST(ConfigDevice, HostileDevicesGiveErrors) {
  struct Case {
    std::string what;
    Behaviour behaviour;
    std::string error;  // the start of it
  };
  // The callback supplies raw bytes, framing included, so a case can break the framing itself; the
  // flag only sets what the hello announces and how the server reads the rpc.
  auto replying = [](bool chunked, std::function<std::string(const std::string&)> bytes) {
    Behaviour b;
    b.chunked = chunked;
    b.reply = [bytes](const std::string& rpc) { return Reply{bytes(rpc)}; };
    return b;
  };
  // A hello that is not empty replaces the server's default one.
  Behaviour noBase;
  noBase.hello = Frame(Framing::EndOfMessage, "<hello><capabilities><capability>urn:x</capability></capabilities></hello>");
  Behaviour badHello;
  badHello.hello = Frame(Framing::EndOfMessage, "<hello><capabilities>");
  Behaviour closing;
  // No bytes, no hang, but close: the server reads the rpc and then ends the channel.
  closing.reply = [](const std::string&) { return Reply{"", false, true}; };
  Behaviour hugeHello;
  // 5 << 20 is 5242880 bytes without an end marker, more than the default limit of 4194304, so the
  // reader has to give up before a message is complete.
  hugeHello.hello = std::string(5 << 20, ' ');
  // The chunk sizes sit at the edges: 4294967296 is 2^32, one more than 32 bits hold, and 4194305
  // is one more than the default maxMessage of 4 << 20. Both are refused on the header alone, as
  // no data follows. The id 999999 is far above what the counter reaches in this process.
  std::vector<Case> cases{
      {"malformed XML", replying(true, [](const std::string& rpc) {
         return Frame(Framing::Chunked, "<rpc-reply message-id=\"" + testing::MessageId(rpc) + "\"><ok/>");
       }),
       "netconf: malformed XML: "},
      {"end-of-message framing after announcing 1.1", replying(true, [](const std::string& rpc) {
         return Frame(Framing::EndOfMessage, ReplyTo(rpc, "<ok/>"));
       }),
       "netconf: invalid chunk header"},
      {"chunk size zero", replying(true, [](const std::string&) { return std::string("\n#0\n"); }),
       "netconf: chunk size out of bounds"},
      {"chunk size over 32 bits", replying(true, [](const std::string&) { return std::string("\n#4294967296\n"); }),
       "netconf: chunk size out of bounds"},
      {"chunk size over the limit", replying(true, [](const std::string&) { return std::string("\n#4194305\n"); }),
       "netconf: message exceeds 4194304 bytes"},
      {"endless message", replying(false, [](const std::string&) { return std::string(5 << 20, 'x'); }),
       "netconf: message exceeds 4194304 bytes"},
      {"reply to another message", replying(true, [](const std::string&) {
         return Frame(Framing::Chunked, "<rpc-reply message-id=\"999999\"><ok/></rpc-reply>");
       }),
       "netconf: the reply answers message-id \"999999\""},
      {"hello without a base version", noBase, "netconf: the device offers neither base 1.0 nor 1.1"},
      {"malformed hello", badHello, "netconf: malformed XML: "},
      {"endless hello", hugeHello, "netconf: message exceeds 4194304 bytes"},
      {"session ended without a reply", closing, "netconf: the device ended the session"},
  };
  // Counted after the first case, which may open what libssh keeps for
  // the whole process.
  size_t filesBefore = 0;
  for (auto& c : cases) {
    // Declared outside the inner block so that the result outlives the server, whose sockets must
    // be closed before descriptors are counted.
    std::optional<std::expected<std::string, std::string>> out;
    {
      NetconfServer server(830, c.behaviour);
      out = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", Trusting(server));
    }
    ASSERT_FALSE(out->has_value()) << c.what;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the XML
    // parser's own wording after the prefix is left open.
    EXPECT_EQ(out->error().rfind(c.error, 0), 0u) << c.what << ": " << out->error();
    // Zero means not counted yet, which works because OpenFiles never returns 0.
    if (filesBefore == 0) filesBefore = OpenFiles();
  }
  EXPECT_EQ(OpenFiles(), filesBefore) << "a socket stayed open";
}

TEST(ConfigDevice, EveryExchangeHasATimeLimit) {
  // A device that never answers the rpc, and a port that accepts but never
  // speaks SSH.
  Behaviour silent;
  // With hang set the server keeps the channel open and writes nothing, so only the client's time
  // limit can end the wait.
  silent.reply = [](const std::string&) { return Reply{"", true}; };
  NetconfServer server(830, silent);
  Options o = Trusting(server);
  o.timeLimit = std::chrono::seconds(1);
  auto out = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", o);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "netconf: no answer from 127.0.0.1 within 1 s");

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2830);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections for a listening socket without an accept call, so the
  // client connects and then waits for an SSH banner that never comes.
  ASSERT_EQ(listen(listener, 4), 0);
  // This wait is inside ssh_connect, before the watchdog exists, so it tests the time-out given to
  // libssh; the first half tests the wait for a reply.
  auto mute = ConfigDevice("127.0.0.1", "admin", "secret", 2830, "<get/>", o);
  ASSERT_FALSE(mute.has_value());
  EXPECT_EQ(mute.error(), "netconf: no answer from 127.0.0.1 within 1 s");
  close(listener);
}

TEST(ConfigDevice, NoDeviceListening) {
  // The options hold no host key, but the connection is refused before a key could be checked.
  auto out = ConfigDevice("127.0.0.1", "admin", "secret", 0, "<get/>", Options{});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "ssh: connect 127.0.0.1:830: Connection refused");
  EXPECT_EQ(ConfigDevice("127.0.0.1@evil", "admin", "secret", 0, "<get/>").error(),
            "invalid device address \"127.0.0.1@evil\"");
}

}  // namespace
}  // namespace hub::device::tsn::netconf
