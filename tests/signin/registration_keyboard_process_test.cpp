// The registration form of the real norvo program typed from the keyboard
// alone on the test's X server (xcb, not offscreen): key events go through
// the server's XTEST extension (xdotool) to whatever has the focus, as a
// person's keyboard does. From the first field Tab walks the form in the
// order shown, each text lands in the field it was typed for, and Enter on
// the focused "Create Account" button sends the form: what the dev service
// stored is the proof (the name, the e-mail, and a password that signs in).
// And the e-mail sign-in with a mistyped password: after its failure the
// keyboard is back in the password field, so select-all, the right password
// and Return sign in.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <functional>
#include <memory>

#include "common/norvo_end_to_end.h"

namespace norvo {
namespace {
using testing::NorvoEndToEnd;
using testing::NorvoProcess;

constexpr int kPatienceMs = 60000;

bool xdotool(const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

// The first element of `norvo`'s windows whose name contains `text`.
platform::ElementPtr elementNamed(NorvoProcess& norvo, const std::string& text) {
  platform::ElementPtr found;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(norvo.Pid())) {
    platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
      if (e->Name().value_or("").find(text) != std::string::npos) found = e;
      return !found;
    });
    if (found) break;
  }
  return found;
}

// Clicks the link at the end of the centred line of text named `line` with
// the pointer, moving right from the middle of the line until `arrived`
// (the link's words sit somewhere right of the middle, by the font's
// measure; a click on the rest of the line does nothing).
bool clickLinkAtEndOf(NorvoProcess& norvo, const std::string& line, const std::function<bool()>& arrived) {
  QDeadlineTimer deadline(kPatienceMs);
  platform::ElementPtr label;
  while (!(label = elementNamed(norvo, line)) && !deadline.hasExpired()) norvo.WaitForExit(200);
  const auto at = label ? label->ScreenExtents() : std::nullopt;
  if (!at) return false;
  const auto [x, y, w, h] = *at;
  for (int dx = w / 2; dx < w; dx += 8) {
    if (!xdotool({"mousemove", "--sync", QString::number(x + dx), QString::number(y + h / 2), "click", "1"}))
      return false;
    QDeadlineTimer settle(400);
    while (!settle.hasExpired())
      if (arrived()) return true;
      else norvo.WaitForExit(50);
  }
  return arrived();
}

// Keeps the program's output moving until `done` or the patience runs out.
bool waitFor(NorvoProcess& norvo, const std::function<bool()>& done) {
  QDeadlineTimer deadline(kPatienceMs);
  while (!done() && !deadline.hasExpired()) norvo.WaitForExit(250);
  return done();
}

// POSTs `body` to the dev service's `path`; the status and the JSON answer.
std::pair<int, QJsonObject> post(NorvoEndToEnd& e2e, const QString& path, const QJsonObject& body) {
  QNetworkAccessManager nam;
  QNetworkRequest req(QUrl(e2e.service().address + "/" + path));
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  std::unique_ptr<QNetworkReply> reply(nam.post(req, QJsonDocument(body).toJson()));
  testing::waitUntil([&] { return reply->isFinished(); }, 10000);
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
          QJsonDocument::fromJson(reply->readAll()).object()};
}

// The real client on its e-mail sign-in screen, reached from the landing's
// "Continue with Email".
class RegistrationKeyboardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "keys go through xdotool";
    const std::string failed = e2e.setUp();
    ASSERT_TRUE(failed.empty()) << failed;
    norvo = e2e.launch();
    ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Continue with Email", kPatienceMs)) << norvo->output().constData();
    ASSERT_TRUE(NorvoEndToEnd::findControl(*norvo, "Sign In", kPatienceMs)) << NorvoEndToEnd::describeControls(*norvo);
  }
  void TearDown() override {
    if (!norvo) return;
    norvo->process().terminate();
    if (!norvo->Finish()) norvo->process().kill();
  }
  NorvoEndToEnd e2e;
  std::unique_ptr<NorvoProcess> norvo;
};

TEST_F(RegistrationKeyboardProcessTest, TheFormIsTypedWithTabAloneAndSentWithEnterOnItsButton) {
  ASSERT_TRUE(clickLinkAtEndOf(*norvo, "have an account? Sign up",
                               [&] { return NorvoEndToEnd::findControl(*norvo, "Create Account", 0) != nullptr; }))
      << NorvoEndToEnd::describeControls(*norvo);
  // The pointer leaves the window: the keys go to where the click above put
  // the X focus, and no hover or click of the pointer helps them.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "5", "5"}));

  // The screen opens on its first field; each text is typed, then Tab.
  const QString email =
      QStringLiteral("keys-%1@example.org").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  const QString password = QStringLiteral("Typed#Secret9");
  const QString typed[] = {"Ada", "Lovelace", email, password, password};
  for (const QString& text : typed) {
    ASSERT_TRUE(xdotool({"type", "--delay", "20", text}));
    ASSERT_TRUE(xdotool({"key", "Tab"}));
  }
  // Tab from the confirmation reached the button, which the keyboard's
  // Enter presses: the AI processing notice, then the form goes out.
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "I Agree", 20000))
      << "no notice: Tab did not walk the form to its button, or Enter on it did nothing\n"
      << NorvoEndToEnd::describeControls(*norvo) << norvo->output().constData();

  // The service holds what was typed, each in its place: the account (its
  // code confirms it once the form arrived), its name, and a password that
  // signs in.
  ASSERT_TRUE(waitFor(*norvo, [&] {
    return post(e2e, "authentication/verify-otp", {{"email", email}, {"otp", "123456"}}).first == 200;
  })) << norvo->output().constData();
  const auto [status, login] =
      post(e2e, "authentication/login",
           {{"method", "simple_auth"}, {"data", QJsonObject{{"email", email}, {"password", password}}}});
  EXPECT_EQ(status, 200) << "the password typed twice does not sign in";
  EXPECT_EQ(login.value("name").toString(), "Ada Lovelace") << QJsonDocument(login).toJson().constData();
  EXPECT_EQ(login.value("email").toString(), email) << QJsonDocument(login).toJson().constData();
}

TEST_F(RegistrationKeyboardProcessTest, AMistypedPasswordIsRetriedFromTheKeyboardAndSignsIn) {
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "5", "5"}));
  // The screen opens on the e-mail field.
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "dev@norvo.local"}));
  ASSERT_TRUE(xdotool({"key", "Tab"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "passwrod"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  // The "Logging you in" dialog comes and goes; the failure is shown.
  ASSERT_TRUE(waitFor(*norvo, [&] { return elementNamed(*norvo, "Invalid email or password") != nullptr; }))
      << NorvoEndToEnd::describeControls(*norvo) << norvo->output().constData();
  ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "password"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  EXPECT_TRUE(norvo->WaitFor("/authentication/me :: 200", kPatienceMs))
      << "the keys after the failure did not reach the password field\n"
      << NorvoEndToEnd::describeControls(*norvo) << norvo->output().constData();
}

}  // namespace
}  // namespace norvo
