#include <gtest/gtest.h>

#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QLabel>

#include "common/dev_service.h"
#include "common/test_support.h"
#include "core/app_env.h"
#include "core/global_members.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "network_core/http_transport.h"
#include "presentation/dev/network_inspector_screen.h"
#include "presentation/overlays/microphone_permission_dialog.h"
#include "presentation/overlays/recording_screens.h"
#include "router/app_router.h"
#include "support/json.h"
#include "ui_kit/custom_toast.h"

namespace norvo {
namespace {

using testing::drainEvents;
using testing::runTask;
using testing::waitUntil;

// PATH and the desktop name set for one test, put back after it.
class SettingsPrograms {
 public:
  SettingsPrograms() : oldPath_(qgetenv("PATH")), oldDesktop_(qgetenv("XDG_CURRENT_DESKTOP")) {
    qputenv("PATH", dir.path().toUtf8());
    qunsetenv("XDG_CURRENT_DESKTOP");
  }
  ~SettingsPrograms() {
    qputenv("PATH", oldPath_);
    if (oldDesktop_.isNull()) qunsetenv("XDG_CURRENT_DESKTOP");
    else qputenv("XDG_CURRENT_DESKTOP", oldDesktop_);
  }
  // A program that writes its arguments to "<name>.args" beside it.
  QString add(const QString& name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\necho \"$@\" > '" + path + ".args'\n").toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  QTemporaryDir dir;

 private:
  QByteArray oldPath_, oldDesktop_;
};

TEST(MicrophoneSettings, TheDesktopsOwnSettingsFirstElseTheVolumeControl) {
  struct Case {
    std::vector<const char*> installed;
    const char* desktop;
    std::optional<std::pair<const char*, const char*>> expected;  // program, argument
  };
  const Case cases[] = {
      {{}, "GNOME", std::nullopt},
      {{"pavucontrol"}, "", std::pair{"pavucontrol", "--tab=4"}},
      {{"pavucontrol", "gnome-control-center"}, "GNOME", std::pair{"gnome-control-center", "sound"}},
      {{"pavucontrol", "gnome-control-center", "systemsettings"}, "KDE", std::pair{"systemsettings", "kcm_pulseaudio"}},
      {{"gnome-control-center", "systemsettings"}, "XFCE", std::pair{"gnome-control-center", "sound"}},
      {{"systemsettings"}, "", std::pair{"systemsettings", "kcm_pulseaudio"}},
  };
  for (const auto& c : cases) {
    SettingsPrograms programs;
    for (const char* p : c.installed) programs.add(p);
    if (*c.desktop) qputenv("XDG_CURRENT_DESKTOP", c.desktop);
    auto command = microphoneSettingsCommand();
    if (!c.expected) {
      EXPECT_FALSE(command) << c.desktop;
      continue;
    }
    ASSERT_TRUE(command) << c.desktop;
    EXPECT_EQ(command->program, programs.dir.filePath(c.expected->first));
    EXPECT_EQ(command->arguments, QStringList{c.expected->second});
  }
}

// Shows the alert over `window`; `done` turns true once it has closed.
QCoro::Task<> showDialogUntilClosed(QWidget* window, bool* done) {
  co_await showMicrophonePermissionDeniedDialog(window);
  *done = true;
}

TEST(MicrophoneDialog, TextsButtonsAndOpenSettingsStartsTheProgram) {
  SettingsPrograms programs;
  const QString volume = programs.add("pavucontrol");
  QWidget window;
  window.show();
  bool done = false;
  auto task = showDialogUntilClosed(&window, &done);
  auto* box = window.findChild<QMessageBox*>("microphonePermissionDialog");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Microphone access required");
  EXPECT_EQ(box->informativeText(),
            "Voice recording requires microphone permission. Please grant access in Settings to continue.");
  auto* cancel = box->findChild<QPushButton*>("cancelButton");
  auto* open = box->findChild<QPushButton*>("openSettingsButton");
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(cancel->text(), "Cancel");
  EXPECT_EQ(open->text(), "Open Settings");
  open->click();
  EXPECT_TRUE(waitUntil([&] { return done; }));
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(volume + ".args"); }));
  QFile args(volume + ".args");
  ASSERT_TRUE(waitUntil([&] { return args.size() > 0; }));
  args.open(QIODevice::ReadOnly);
  EXPECT_EQ(args.readAll().trimmed(), "--tab=4");
}

TEST(MicrophoneDialog, WithoutASettingsProgramOnlyCancelIsOfferedAndNoContextShowsNothing) {
  SettingsPrograms programs;  // an empty PATH
  QWidget window;
  window.show();
  bool done = false;
  auto task = showDialogUntilClosed(&window, &done);
  auto* box = window.findChild<QMessageBox*>("microphonePermissionDialog");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->findChild<QPushButton*>("openSettingsButton"), nullptr);
  EXPECT_EQ(box->buttons().size(), 1);
  box->findChild<QPushButton*>("cancelButton")->click();
  EXPECT_TRUE(waitUntil([&] { return done; }));

  runTask(showMicrophonePermissionDeniedDialog(nullptr));  // completes at once
}

TEST(RecordingScreensPort, ToastsAndTheAlertGoToTheNavigatorsWindowWhileItIsMounted) {
  SettingsPrograms programs;
  FakeClock clock;
  setAppClock(&clock);
  QWidget window;
  window.show();
  RecordingScreens screens;
  EXPECT_FALSE(screens.isContextMounted());
  screens.showToast("nowhere");  // nothing to show it on
  EXPECT_EQ(CustomToast::current(), nullptr);

  auto* page = new QWidget(&window);
  GlobalMembers::navigatorKey().attach(page);
  EXPECT_TRUE(screens.isContextMounted());
  screens.showToast("Recording saved");
  ASSERT_NE(CustomToast::current(), nullptr);
  EXPECT_EQ(CustomToast::current()->findChild<QLabel*>("toastMessage")->text(), "Recording saved");
  screens.showMicrophonePermissionDeniedDialog();
  auto* box = window.findChild<QMessageBox*>("microphonePermissionDialog");
  ASSERT_NE(box, nullptr);
  box->findChild<QPushButton*>("cancelButton")->click();

  delete page;
  EXPECT_FALSE(screens.isContextMounted());
  CustomToast::dismiss();
  clock.advance(1000);
  drainEvents();
  setAppClock(nullptr);
}

TEST(NetworkInspector, ShowsTheCallsWithEveryCredentialRedacted) {
  QTemporaryDir data;
  testing::DevServiceProcess dev;
  ASSERT_TRUE(dev.start(data.path()));
  HttpTrafficRecorder::setInspectorAvailableForTesting(true);
  HttpTrafficRecorder::clear();
  HttpTrafficRecorder recorder(std::make_shared<QtHttpTransport>());

  auto login = [&](const std::string& password) {
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(dev.address + "/authentication/login?access_token=query-secret&page=2");
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer header-secret"},
                       {"Cookie", "session=cookie-secret"}};
    const Json body = {{"method", "simple_auth"}, {"data", {{"email", "dev@norvo.local"}, {"password", password}}}};
    request.body = QByteArray::fromStdString(body.dump());
    return runTask(recorder.send(std::move(request)));
  };
  const HttpResponse refused = login("Hunter2!Secret");
  EXPECT_EQ(refused.status, 401);
  const HttpResponse accepted = login("password");
  ASSERT_EQ(accepted.status, 200);
  const auto answer = parseJson(accepted.body.toStdString());
  ASSERT_TRUE(answer);
  std::vector<std::string> secrets = {"header-secret", "cookie-secret", "query-secret", "Hunter2!Secret",
                                      "\"password\":\"password\""};
  for (const auto& [key, value] : answer->items())
    if (HttpTrafficRecorder::isSensitiveName(key) && value.is_string()) secrets.push_back(value.get<std::string>());
  ASSERT_GE(secrets.size(), 6u) << "the sign-in answer carries tokens";

  // Neither the stored entries nor the screen hold any of them.
  std::string stored;
  for (const auto& r : HttpTrafficRecorder::records()) {
    stored += r.url + r.requestBody + r.responseBody;
    for (const auto& [k, v] : r.requestHeaders) stored += v.toStdString();
  }
  NetworkInspectorScreen screen([] {});
  ASSERT_EQ(screen.list()->count(), 2);
  std::string shown;
  for (int row = 0; row < screen.list()->count(); ++row) {
    screen.list()->setCurrentRow(row);
    shown += screen.list()->item(row)->text().toStdString() + "\n" + screen.details()->toPlainText().toStdString();
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  // What is not secret is still there to inspect; the newest call first.
  EXPECT_TRUE(QString::fromStdString(screen.list()->item(0)->text().toStdString()).startsWith("POST 200 "));
  EXPECT_NE(shown.find("page=2"), std::string::npos);
  EXPECT_NE(shown.find("dev@norvo.local"), std::string::npos);
  EXPECT_NE(shown.find("Authorization: [redacted]"), std::string::npos);
  EXPECT_NE(shown.find("\"password\":\"[redacted]\""), std::string::npos);
  EXPECT_EQ(screen.findChild<QLabel*>("titleText")->text(), "Network Inspector");

  HttpTrafficRecorder::clear();
  HttpTrafficRecorder::setInspectorAvailableForTesting(std::nullopt);
}

// Only a developer build records traffic and has the inspector; the
// environment (a customer's, staging, production) changes nothing.
TEST(NetworkInspector, ExistsOnlyInADeveloperBuildWhateverTheEnvironment) {
  for (bool developer : {false, true})
    for (AppEnvKind env : {AppEnvKind::prod, AppEnvKind::stg, AppEnvKind::local, AppEnvKind::tavori})
      EXPECT_EQ(HttpTrafficRecorder::inspectorAvailableIn(developer, env), developer) << toString(env);
  // This build as configured: the setting is off unless a developer turned it on.
  EXPECT_EQ(HttpTrafficRecorder::developerBuild(), NORVO_DEVELOPER_BUILD_SETTING != 0);
  EXPECT_EQ(HttpTrafficRecorder::inspectorAvailable(), NORVO_DEVELOPER_BUILD_SETTING != 0);

  // Without it, calls through the recorder leave no record.
  if (HttpTrafficRecorder::inspectorAvailable()) return;
  QTemporaryDir data;
  testing::DevServiceProcess dev;
  ASSERT_TRUE(dev.start(data.path()));
  HttpTrafficRecorder::clear();
  HttpTrafficRecorder recorder(std::make_shared<QtHttpTransport>());
  HttpRequest request;
  request.url = QUrl(dev.address + "/generate_204");
  const HttpResponse answer = runTask(recorder.send(std::move(request)));
  EXPECT_TRUE(answer.completed());
  EXPECT_TRUE(HttpTrafficRecorder::records().empty());
  AppRouter router([] { return std::optional<std::string>("a@b.co"); });
  EXPECT_FALSE(router.push("/dev/network"));
}

// Allow-list redaction: each name below once leaked its value.
TEST(NetworkInspector, OnlyNamesKnownToBeHarmlessKeepTheirValues) {
  const char* fields[] = {"share_id", "api_key", "apiKey", "key", "session_id", "jwt", "auth", "otp_code",
                          "verification_code", "pin", "signature", "private_key", "passcode", "pwd",
                          "access_token", "refresh_token", "password", "code", "uid"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    Json body = {{"email", "a@b.co"}, {field, "S3CRET"}, {"nested", {{field, 1234}}}, {"list", {{{field, "S3CRET"}}}}};
    const std::string shown = HttpTrafficRecorder::redactBody(QByteArray::fromStdString(body.dump()), "application/json");
    EXPECT_EQ(shown.find("S3CRET"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("1234"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"email\":\"a@b.co\""), std::string::npos) << shown;
  }
  // A value under an unknown name is masked even in a list; a plain JSON
  // text body is a value of no name.
  EXPECT_EQ(HttpTrafficRecorder::redactBody(R"({"codes":["S3CRET"],"page":2,"ok":true})", "application/json"),
            R"({"codes":["[redacted]"],"page":2,"ok":true})");
  EXPECT_EQ(HttpTrafficRecorder::redactBody(R"("S3CRET")", "application/json"), R"("[redacted]")");

  for (const char* header : {"Authorization", "Cookie", "Set-Cookie", "X-Api-Key", "X-Auth", "X-Session",
                             "Proxy-Authorization", "X-Whatever"}) {
    const HttpHeaders out = HttpTrafficRecorder::redactHeaders({{header, "S3CRET"}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(out[0].second, "[redacted]") << header;
    EXPECT_EQ(out[1].second, "text/plain") << header;
  }

  for (const char* name : {"sig", "X-Amz-Signature", "X-Goog-Signature", "key", "state", "access_token", "token",
                           "code", "share_id"}) {
    const QUrl url(QStringLiteral("https://api.example/x?page=2&%1=S3CRET").arg(QLatin1String(name)));
    const std::string shown = HttpTrafficRecorder::redactUrl(url);
    EXPECT_EQ(shown.find("S3CRET"), std::string::npos) << shown;
    EXPECT_NE(shown.find("page=2"), std::string::npos) << shown;
    EXPECT_NE(shown.find(name), std::string::npos) << shown;  // the name itself is no secret
  }

  // Secrets in the path and the fragment, and user information.
  const std::string shown = HttpTrafficRecorder::redactUrl(
      QUrl("https://user:S3CRETpw@api.example/reset/eyJhbGciOiJIUzI1NiJ9.S3CRETpayload.sig/confirm"
           "/a1b2c3d4e5f6a7b8/meetings/shared-meeting?limit=25#access_token=S3CRET"));
  EXPECT_EQ(shown.find("S3CRET"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a1b2c3d4e5f6a7b8"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/reset/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/confirm/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/meetings/shared-meeting?limit=25"), std::string::npos) << shown;
  EXPECT_NE(shown.find("#"), std::string::npos) << shown;
}

TEST(NetworkInspector, TheRouteExistsOnlyWhereTheInspectorDoes) {
  for (bool available : {false, true}) {
    HttpTrafficRecorder::setInspectorAvailableForTesting(available);
    AppRouter router([] { return std::optional<std::string>("a@b.co"); });
    EXPECT_EQ(router.push("/dev/network"), available);
    EXPECT_EQ(router.top()->spec.screen == "NetworkInspectorScreen", available);
  }
  HttpTrafficRecorder::setInspectorAvailableForTesting(std::nullopt);
}

// Fields shown for their meaning ("detail", "message") may quote what they
// were sent, and a path may carry a secret in a segment of any letters.
TEST(NetworkInspector, CredentialsInsideShownTextsAndOpaquePathSegmentsAreMasked) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  struct Case {
    std::string body;
    std::string shown;
  };
  const Case bodies[] = {
      {R"({"detail":"token Bearer )" + jwt + R"( is expired"})", R"({"detail":"token Bearer [redacted] is expired"})"},
      {R"({"message":"use bearer abc.def-ghi, not basic dXNlcjpwYXNz"})",
       R"({"message":"use bearer [redacted], not basic [redacted]"})"},
      {R"({"error":"bad signature )" + jwt + R"("})", R"({"error":"bad signature [redacted]"})"},
      {R"({"detail":"key 0123456789abcdefghijklmnopqrstuvwxyzABCD refused"})", R"({"detail":"key [redacted] refused"})"},
      {R"({"detail":[{"msg":"Authorization: Bearer s3cr3t-t0ken"}]})",
       R"({"detail":[{"msg":"[redacted]"}]})"},  // "msg" is not a shown name: masked whole
      {R"({"message":"Meeting not found","status":404})", R"({"message":"Meeting not found","status":404})"},
  };
  for (const Case& c : bodies)
    EXPECT_EQ(HttpTrafficRecorder::redactBody(QByteArray::fromStdString(c.body), "application/json"), c.shown)
        << c.body;

  struct UrlCase {
    const char* url;
    const char* secret;  // must not be shown; may be null
    const char* kept;    // must be shown
  };
  const UrlCase urls[] = {
      {"https://api.example/meetings/qzxvbnmkwplrtys", "qzxvbnmkwplrtys", "/meetings/"},  // 15 letters
      {"https://api.example/files/secretpathkey/x", "secretpathkey", "/files/"},
      {"https://api.example/meetings/42", nullptr, "/meetings/42"},
      {"https://api.example/meetings/upcoming?page=1", nullptr, "/meetings/upcoming?page=1"},
      {"https://api.example/authentication/verify-forgot-password-otp", nullptr,
       "/authentication/verify-forgot-password-otp"},
      {"https://api.example/audio/signed-url?id=65f0c0ffee00000000000001", "65f0c0ffee00000000000001",
       "/audio/signed-url?id="},
  };
  for (const UrlCase& c : urls) {
    const std::string shown = HttpTrafficRecorder::redactUrl(QUrl(c.url));
    if (c.secret) {
      EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
    }
    EXPECT_NE(shown.find(c.kept), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace norvo
