// The certificate profile of what the hub issues, checked with OpenSSL.
#include "hub/zorv/remote/service/dps/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"
#include "hub/zorv/remote/service/dps/test_support.hpp"

namespace hub::remote::dps {
namespace {

using namespace std::chrono_literals;

// Holds two separate issuers, so that a certificate from one can be tried against the other. The
// install root has to be prepared before Load, which reads the certificate files below it.
class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub::testing::PrepareInstallRoot(dir_.path());
    pic_ = Load("pic");
    dm_ = Load("dm");
  }
  testing::Pair Load(const std::string& name) {
    return testing::LoadPair(::common::testing::ReadFile(dir_ / "default/certs" / (name + "/cert.pem")),
                             ::common::testing::ReadFile(dir_ / "default/certs" / (name + "/privkey.pem")));
  }
  // Makes a new key on each call and parses the DER bytes back, so the tests inspect what was
  // encoded and not the object that was built.
  CertPtr Issue(const testing::Pair& issuer, std::optional<PersonalSignature> signature) {
    auto pair = NewKeyPair();
    EXPECT_TRUE(pair);
    auto der = CreateCertificate(log_, kID, pair->key.get(), signature, issuer.cert.get(), issuer.key.get());
    EXPECT_TRUE(der) << der.error();
    const unsigned char* in = der->data();
    return CertPtr(d2i_X509(nullptr, &in, static_cast<long>(der->size())));
  }
  static std::string Entry(X509* cert, int nid, int* type = nullptr) {
    X509_NAME* name = X509_get_subject_name(cert);
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return "<none>";
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (type) *type = ASN1_STRING_type(s);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  // Checks the certificate for TLS client use against this one issuer, with no intermediates to
  // fall back on.
  static bool Verifies(X509* cert, const testing::Pair& ca) {
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so the pair still owns its certificate after the store is
    // freed.
    X509_STORE_add_cert(store, ca.cert.get());
    // Lets the chain end at the given issuer even if that one is not self-signed.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  }

  static constexpr const char* kID = "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f";
  ::common::testing::TempDir dir_;
  testing::Pair pic_, dm_;
  std::shared_ptr<logging::testing::CaptureLogger> log_ = std::make_shared<logging::testing::CaptureLogger>();
};

TEST_F(CertificateTest, AnEnrolmentCertificateCarriesTheProfileAndThePersonalSignature) {
  auto before = std::time(nullptr);
  auto cert = Issue(pic_, PersonalSignature{"SN-1", "TSW-2008"});
  // Key generation may take seconds on a loaded machine: the issue lies
  // between these two times.
  auto after = std::time(nullptr);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(Entry(cert.get(), NID_commonName), kID);
  EXPECT_EQ(Entry(cert.get(), NID_organizationName), "Zorv Inc.");
  EXPECT_EQ(Entry(cert.get(), NID_organizationalUnitName), "Software Service");
  int type = 0;
  // The exact text also fixes the member order: a sorted object would put model_name first.
  EXPECT_EQ(Entry(cert.get(), NID_personalSignature, &type),
            R"({"serial_number":"SN-1","model_name":"TSW-2008"})");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  // The subject in its order: C, L, STREET, O, OU, CN, personalSignature.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::vector<int> order;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    order.push_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))));
  }
  EXPECT_EQ(order,
            (std::vector<int>{NID_countryName, NID_localityName, NID_streetAddress, NID_organizationName,
                              NID_organizationalUnitName, NID_commonName, NID_personalSignature}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(pic_.cert.get())), 0);

  // Valid for 365 days from the issue.
  int days = 0, secs = 0;
  // The difference comes as whole days plus remaining seconds, so both are needed to show exactly
  // 365 days.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 0);
  // The start of validity must lie within the issuing window: if the window opened at second 100
  // and closed at 103, the offset may be 0 to 3. The time allocated here is freed by hand.
  ASN1_TIME* issued = ASN1_TIME_set(nullptr, before);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, issued, X509_get0_notBefore(cert.get())), 1);
  ASN1_TIME_free(issued);
  EXPECT_EQ(days, 0);
  EXPECT_GE(secs, 0);
  EXPECT_LE(secs, after - before);

  // Not a CA (critical), client authentication only, AKI from the issuer, no SKI or key usage.
  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(bc);
  // Compared for equality and not by mask, so any further usage fails, and so does a missing
  // extension, which OpenSSL reports with all bits set.
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE, 0u);
  EXPECT_EQ(X509_get0_subject_key_id(cert.get()), nullptr);
  ASSERT_NE(X509_get0_authority_key_id(cert.get()), nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert.get()),
                                  X509_get0_subject_key_id(pic_.cert.get())),
            0);
  EXPECT_TRUE(Verifies(cert.get(), pic_));
  // The second issuer must fail, which shows that the check above does not pass for just any
  // certificate.
  EXPECT_FALSE(Verifies(cert.get(), dm_));
}

TEST_F(CertificateTest, AConnectionCertificateHasNoSignatureAndEveryIssueIsNew) {
  auto a = Issue(dm_, std::nullopt);
  auto b = Issue(dm_, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Entry(a.get(), NID_personalSignature), "<none>");
  EXPECT_TRUE(Verifies(a.get(), dm_));
  // Both calls have the same inputs, so a difference in serial number or key can only come from
  // fresh random values.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  // EVP_PKEY_eq gives 1 for equal keys, and 0 or a negative number otherwise, so the test is for
  // "not 1".
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
}

TEST_F(CertificateTest, AnIssuerWithoutKeyIdentifierGivesNoAuthorityKeyIdentifier) {
  // A hub-issued certificate has no SKI; signing with it shows the rule.
  auto pair = NewKeyPair();
  auto der = CreateCertificate(log_, kID, pair->key.get(), std::nullopt, dm_.cert.get(), dm_.key.get());
  ASSERT_TRUE(der);
  // Pairs the certificate just issued with its own private key, so it can sign the next one.
  // Issuing does not check that the issuer is a CA, and the result is not verified here.
  testing::Pair issuer = testing::LoadPair(CertificatePEM(*der), pair->privateKeyPEM);
  auto cert = Issue(issuer, std::nullopt);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get0_authority_key_id(cert.get()), nullptr);
}

TEST_F(CertificateTest, TheExpiryIsTheNotAfterTimeAndTextsWithoutCertificateFail) {
  auto now = std::chrono::system_clock::now();
  auto pem = testing::Issue(dm_, kID, now, 3600s);
  auto expiry = getExpiredAtTime(log_, pem);
  ASSERT_TRUE(expiry);
  // Certificate times hold whole seconds while `now` has a fraction: from 12:00:00.7 the expiry
  // may read 13:00:00, which is 0.7 s off.
  EXPECT_LE(std::chrono::abs(*expiry - (now + 3600s)), 1s);

  auto none = getExpiredAtTime(log_, "no PEM here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "failed to parse certificate PEM");
  EXPECT_TRUE(log_->Has("Failed to parse certificate PEM."));
  // AAAA is valid base64 for three zero bytes, so the PEM block decodes and the failure comes from
  // the certificate parser, which logs a different message from the case above.
  auto broken = getExpiredAtTime(log_, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(log_->With("Error parsing certificate:").empty());
}

}  // namespace
}  // namespace hub::remote::dps
