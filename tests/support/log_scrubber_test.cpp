// The scrubber every logged outside text passes through: a token quoted in
// any encoding a peer may give it is masked, and nothing else is.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cctype>

#include "support/input_limits.h"
#include "support/log_scrubber.h"
#include "support/logging.h"

using namespace norvo;

namespace {

// Characters a URL query, a form and JSON each write differently.
const std::string kToken = "eyJ0.Ab3/cd+ef=gh_ij~kl";

std::string percentUpper(const std::string& s) {
  return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString();
}
// The hex digits of every escape in lower case.
std::string lowerEscapes(std::string s) {
  for (size_t p = s.find('%'); p != std::string::npos && p + 2 < s.size(); p = s.find('%', p + 1))
    for (size_t k = p + 1; k <= p + 2; ++k) s[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
  return s;
}
// Every byte escaped, hex digits alternating in case.
std::string percentEveryByteMixed(const std::string& s) {
  static const char* kUpper = "0123456789ABCDEF";
  static const char* kLower = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* hex = i % 2 ? kLower : kUpper;
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

TEST(LogScrubber, MasksATokenInEveryEncodingAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string pct = percentUpper(kToken);  // eyJ0.Ab3%2Fcd%2Bef%3Dgh_ij~kl
  const std::string m = std::string(kSecretMask);
  const std::vector<Case> cases = {
      {"as it is", "token=" + kToken + "&x=1", "token=" + m + "&x=1"},
      {"percent-escaped, upper case", "url ?token=" + pct + " refused", "url ?token=" + m + " refused"},
      {"percent-escaped, lower case", "(" + lowerEscapes(pct) + ")", "(" + m + ")"},
      {"percent-escaped, mixed case", replaceAll(pct, "%2F", "%2f"), m},
      {"every byte escaped, mixed case", percentEveryByteMixed(kToken) + "!", m + "!"},
      {"form-decoded (+ read as a space)", "bad " + replaceAll(kToken, "+", " ") + ".", "bad " + m + "."},
      {"form-decoded, then %20", replaceAll(pct, "%2B", "%20"), m},
      {"JSON-escaped slash", R"({"message":"token )" + replaceAll(kToken, "/", "\\/") + R"( expired"})",
       R"({"message":"token )" + m + R"( expired"})"},
      {"JSON \\u escapes", replaceAll(replaceAll(kToken, "/", "\\u002F"), "+", "\\u002b"), m},
      {"twice, back to back", kToken + kToken, m + m},
      {"beside escapes that are no token", "%2F" + kToken + "%zz\\/", "%2F" + m + "%zz\\/"},
      // Tokens are case-sensitive; a token that differs anywhere is not this one.
      {"letters in another case", "EYJ0.AB3/CD+EF=GH_IJ~KL", "EYJ0.AB3/CD+EF=GH_IJ~KL"},
      {"cut short by one byte", kToken.substr(0, kToken.size() - 1) + " ",
       kToken.substr(0, kToken.size() - 1) + " "},
      {"an escape of another byte", replaceAll(pct, "%2F", "%2E"), replaceAll(pct, "%2F", "%2E")},
      {"a '+' where the token has a space-free byte", replaceAll(kToken, "=", "+"), replaceAll(kToken, "=", "+")},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubSecrets(c.text, {kToken}), c.expected);
  }
}

TEST(LogScrubber, SecretsWithSpacesPercentSignsAndSeveralSecrets) {
  const std::string m = std::string(kSecretMask);
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a space written as +", {"pass word 123"}, "p=pass+word+123&", "p=" + m + "&"},
      {"a space written as %20", {"pass word 123"}, "pass%20word%20123", m},
      // A "%41" in the secret itself is read as it stands, not only as "A".
      {"an escape-like part of the secret as it stands", {"ab%41xyz9"}, "[ab%41xyz9]", "[" + m + "]"},
      {"... and escaped", {"ab%41xyz9"}, "[ab%2541xyz9]", "[" + m + "]"},
      {"the access and the refresh token", {"access-AAAA-1111", "refresh-BBBB-2222"},
       "a=access-AAAA-1111 r=refresh%2DBBBB-2222", "a=" + m + " r=" + m},
      // Too short to be a secret: masking it would blank ordinary words.
      {"a short value is no secret", {"abc1234"}, "abc1234", "abc1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubSecrets(c.text, c.secrets), c.expected);
  }
}

TEST(LogScrubber, RegisteredSecretsAndTheOnesTheyReplacedAreMasked) {
  const std::string first = "first-token-0000/aaaa";
  const std::string refreshed = "second-token-1111/bbbb";
  auto masked = [](const std::string& s) { return scrubSecrets("x " + s + " x") == "x <redacted> x"; };
  EXPECT_FALSE(masked(first));
  {
    LogSecret holder(first);
    EXPECT_TRUE(masked(first));
    EXPECT_TRUE(masked(percentUpper(first)));
    holder.set(refreshed);
    EXPECT_TRUE(masked(refreshed));
    EXPECT_TRUE(masked(first)) << "a request sent before the refresh can still quote it";
  }
  EXPECT_TRUE(masked(refreshed)) << "and a holder that went, too";
  // Only a few replaced values are kept.
  LogSecret churn;
  for (size_t i = 0; i < LogSecret::kRetiredKept + 1; ++i) churn.set("churn-token-" + std::to_string(i) + "-zzzz");
  EXPECT_FALSE(masked(first));
  EXPECT_TRUE(masked("churn-token-" + std::to_string(LogSecret::kRetiredKept) + "-zzzz"));
}

TEST(LogScrubber, EveryLineAndEveryCutValueIsMaskedBeforeItIsEscapedOrCut) {
  const std::string token = "line-token/7777+8888";
  LogSecret secret(token);
  LogCapture log;
  logLine("refused: " + percentUpper(token) + "\n next");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "refused: <redacted>\\n next");
  EXPECT_EQ(loggableLine("{\"t\":\"" + replaceAll(token, "/", "\\/") + "\"}"), "{\"t\":\"<redacted>\"}");

  // A value cut to its bound with the token across the cut: no part of the
  // token is left, at any place of the cut within it.
  const size_t bound = input_limits::kLogExcerptBytes;
  for (const std::string& form : {token, percentUpper(token), lowerEscapes(percentUpper(token))}) {
    EXPECT_EQ(loggedValue(form, 64), "<redacted>");
    for (size_t start = bound - form.size(); start <= bound; ++start) {
      const std::string value = std::string(start, 'x') + form + std::string(bound, 'y');
      const std::string masked = std::string(start, 'x') + "<redacted>" + std::string(bound, 'y');
      EXPECT_EQ(loggedValue(value, bound),
                masked.substr(0, bound) + "\u2026 (" + std::to_string(value.size()) + " bytes)")
          << "token from byte " << start;
    }
  }
}
