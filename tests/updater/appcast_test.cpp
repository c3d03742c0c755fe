// The update feed: newest item, refused feeds, version order, and the Ed25519
// check of a download against a key made for the test.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "core/desktop/appcast.h"

namespace norvo {
namespace {

// Wraps item markup in an RSS 2.0 channel that declares the upd namespace; the prolog goes before
// the root element so a case can put an XML declaration or a DTD ahead of it.
QByteArray feed(const QByteArray& items, const QByteArray& prolog = "") {
  return prolog + "<rss version=\"2.0\" xmlns:upd=\"urn:x-feed\"><channel>" + items + "</channel></rss>";
}
// Builds one item whose description is "Notes " plus the version and whose enclosure carries the
// URL, the same version, a length of 42 and the signature attribute.
QByteArray item(const char* version, const char* url = "https://updates.example/norvo.bin",
                const char* signature = "AAAA") {
  return QByteArray("<item><title>v</title><description>Notes ") + version + "</description><enclosure url=\"" + url +
         "\" upd:version=\"" + version + "\" length=\"42\" upd:edSignature=\"" + signature + "\"/></item>";
}

TEST(Appcast, VersionsCompareNumericallyPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"1.0.6", "1.0.7", -1}, {"2", "10", -1},
               {"1.2.3-beta", "1.2.3", 0}, {"", "0", 0}, {"1.0.10", "1.0.9", 1}};
  // The expected results mean numeric comparison part by part: "1.10" beats "1.9" because 10 > 9,
  // missing parts count as zero so "1.2" equals "1.2.0", a "-beta" suffix leaves the result
  // unchanged, and "" equals "0".
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Appcast, TheNewestItemWinsAndBadFeedsAreRefused) {
  // The items are out of order, and string order would pick "1.0.9"; comparing part by part, 10 >
  // 9 makes "1.0.10" the newest.
  const auto good = readAppcast(feed(item("1.0.9") + item("1.0.10") + item("1.0.2")));
  ASSERT_TRUE(good.newest) << good.error;
  EXPECT_EQ(good.newest->version, "1.0.10");
  EXPECT_EQ(good.newest->notes, "Notes 1.0.10");
  EXPECT_EQ(good.newest->length, 42);
  EXPECT_EQ(good.newest->url, QUrl("https://updates.example/norvo.bin"));

  struct Bad {
    const char* name;
    QByteArray xml;
  } bad[] = {
      {"malformed", feed(item("1.1")).left(60)},
      {"dtd", feed(item("1.1"), "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"x\">]>")},
      {"external entity", feed(item("1.1"), "<!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>")},
      {"undeclared entity", feed("<item><description>&e;</description></item>" + item("1.1"))},
  };
  for (const auto& b : bad) {
    const auto r = readAppcast(b.xml);
    // Each refused feed must give both no item and a non-empty error. The cases are a document cut
    // off after 60 bytes, any DTD (even one with a harmless internal entity), an external entity,
    // and an entity that was never declared.
    EXPECT_FALSE(r.newest) << b.name;
    EXPECT_FALSE(r.error.empty()) << b.name;
  }
  // A feed whose only item has no enclosure yields no newest item.
  EXPECT_FALSE(readAppcast(feed("<item><title>no enclosure</title></item>")).newest);
}

TEST(Appcast, OnlyTheExactBytesVerifyUnderTheKey) {
  // An Ed25519 key pair is generated for this test through OpenSSL. Raw public keys are 32 bytes
  // and signatures are 64 bytes, the fixed sizes of Ed25519.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  QByteArray publicKey(32, '\0');
  size_t len = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &len), 1);

  const QByteArray payload = "#!/bin/sh\necho installer\n";
  QByteArray signature(64, '\0');
  size_t sigLen = 64;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs in one shot, so no digest is given and the whole payload goes to EVP_DigestSign.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sigLen,
                           reinterpret_cast<const unsigned char*>(payload.data()), payload.size()),
            1);

  EXPECT_TRUE(verifyEd25519(publicKey, payload, signature));
  // Any change must fail verification: one appended byte, one flipped bit in the signature's first
  // byte, an empty signature, another key, or an empty key.
  EXPECT_FALSE(verifyEd25519(publicKey, payload + " ", signature)) << "one byte more";
  QByteArray flipped = signature;
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  EXPECT_FALSE(verifyEd25519(publicKey, payload, flipped));
  EXPECT_FALSE(verifyEd25519(publicKey, payload, QByteArray())) << "missing signature";
  EXPECT_FALSE(verifyEd25519(QByteArray(32, '\0'), payload, signature)) << "another key";
  EXPECT_FALSE(verifyEd25519(QByteArray(), payload, signature)) << "no key built in";

  // The signature as the feed carries it.
  const auto r = readAppcast(feed(item("2.0", "https://u.example/n", signature.toBase64().constData())));
  ASSERT_TRUE(r.newest);
  // The feed carries the signature as base64, and the parsed item must hold the decoded raw bytes,
  // equal to what was signed.
  EXPECT_EQ(r.newest->signature, signature);
}

}  // namespace
}  // namespace norvo
