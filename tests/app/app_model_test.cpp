/*
 * Exercises AppModel's persistence over a preference store in a fresh temp config folder: voice
 * notes kept as a list of JSON strings, the signed-in user and app token stored in protected form,
 * clearing all data, and the signed-in notifier. Every test runs AppModel::init first, drives
 * AppModel's coroutines to completion with runTask, and then looks at the raw store or file to see
 * what really reached disk. Several tests capture log output to prove that tokens never appear in
 * it, and that damaged stored values are reported and dropped without stopping start-up.
 */
#include <QCoroTask>
#include <QFile>
#include <QUrl>

#include "app_test_util.h"
#include "support/logging.h"

namespace norvo {
namespace {

using test::TempConfigTest;

VoiceNoteData note(const std::string& id, const std::string& title) {
  VoiceNoteData n;
  n.sessionId = id;
  n.title = title;
  return n;
}

// Collects the session ids as optional strings, so a note saved without an id would appear as an
// empty entry instead of vanishing from the comparison.
std::vector<std::optional<std::string>> ids(const std::vector<VoiceNoteData>& notes) {
  std::vector<std::optional<std::string>> out;
  for (const auto& n : notes) out.push_back(n.sessionId);
  return out;
}

// The token strings carry a distinctive TOKEN marker so tests can search file bytes and logs for
// any leak of them.
UserDo sampleUser() {
  UserDo u;
  u.name = "Ada";
  u.email = "ada@example.com";
  u.accessToken = "user-access-TOKEN-5f1c";
  u.idToken = "user-id-TOKEN-77aa";
  return u;
}

AppToken sampleToken() {
  AppToken t;
  t.accessToken = "access-TOKEN-a81b";
  t.refreshToken = "refresh-TOKEN-c3d4";
  t.userId = "u1";
  return t;
}

class AppModelTest : public TempConfigTest {
 protected:
  // Runs after TempConfigTest has pointed the config folder at an empty temp dir and dropped the
  // cached instances, so init starts with no stored data; a failed init stops the test.
  void SetUp() override {
    TempConfigTest::SetUp();
    ASSERT_TRUE(test::runTask(AppModel::init()));
  }
  PreferenceStore& prefs() { return AppModel::store(); }
  // Empty when the file cannot be opened, so a caller's non-empty check also proves the store has
  // been written.
  QByteArray fileBytes() {
    QFile f(prefs().filePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

TEST_F(AppModelTest, VoiceNoteUpdatesKeepPositionAndIdAndDeletingTheLastLeavesAnEmptyList) {
  test::runTask(AppModel::saveUpdateVoiceNote(note("s1", "first")));
  test::runTask(AppModel::saveUpdateVoiceNote(note("s2", "second")));
  test::runTask(AppModel::saveUpdateVoiceNote(VoiceNoteData()));  // no id: ignored

  // Updating s1 must keep it first, ahead of s2, and must round-trip both the display time and a
  // timestamp carrying 250 ms, so millisecond precision survives storage.
  VoiceNoteData update = note("s1", "renamed");
  update.localTime = "01 Jan 2024, 09:00 AM";
  update.createdAt = QDateTime(QDate(2024, 1, 1), QTime(9, 0, 0, 250));
  test::runTask(AppModel::saveUpdateVoiceNote(update));

  auto notes = test::runTask(AppModel::getVoiceNotes());
  ASSERT_EQ(ids(notes), (std::vector<std::optional<std::string>>{"s1", "s2"}));
  EXPECT_EQ(notes[0].title, "renamed");
  EXPECT_EQ(notes[0].localTime, "01 Jan 2024, 09:00 AM");
  EXPECT_EQ(notes[0].createdAt, update.createdAt);
  EXPECT_EQ(notes[1].title, "second");

  test::runTask(AppModel::deleteVoiceNote(std::string("s1")));
  // Deleting an unknown id is a no-op. Once the last note goes, the key still holds an empty list
  // rather than being removed.
  test::runTask(AppModel::deleteVoiceNote(std::string("absent")));
  test::runTask(AppModel::deleteVoiceNote(std::string("s2")));
  EXPECT_EQ(prefs().getStringList("voiceNotes"), std::vector<std::string>{});
  EXPECT_TRUE(test::runTask(AppModel::getVoiceNotes()).empty());
}

TEST_F(AppModelTest, OverlappingVoiceNoteSavesKeepBoth) {
  // Started together, awaited afterwards: neither may overwrite the other.
  auto a = AppModel::saveUpdateVoiceNote(note("a", "A"));
  auto b = AppModel::saveUpdateVoiceNote(note("b", "B"));
  test::runTask(std::move(a));
  test::runTask(std::move(b));
  // Both saves land, in the order they were started.
  EXPECT_EQ(ids(test::runTask(AppModel::getVoiceNotes())), (std::vector<std::optional<std::string>>{"a", "b"}));
}

TEST_F(AppModelTest, ClearAllDataKeepsOnlyTheLastLoginMethod) {
  test::runTask(AppModel::saveUser(sampleUser()));
  test::runTask(AppModel::saveAppToken(sampleToken()));
  test::runTask(AppModel::saveLastLoginMethod("google"));
  test::runTask(AppModel::saveUpdateVoiceNote(note("s1", "t")));
  // These keys were not written by AppModel itself, which shows that clearing is not limited to
  // AppModel's own entries.
  prefs().setInt("acked_through_ms_s1", 1500);
  prefs().setBool("disclosure.enabled", false);
  ASSERT_TRUE(AppModel::isLoggedInNotifier().value());

  test::runTask(AppModel::clearAllData());

  EXPECT_EQ(prefs().keys(), std::vector<std::string>{"lastLoginMethod"});
  EXPECT_EQ(AppModel::getLastLoginMethod(), "google");
  EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
  // And on disk, not only in memory.
  PreferenceStore reread(prefs().filePath());
  EXPECT_EQ(reread.keys(), std::vector<std::string>{"lastLoginMethod"});
}

TEST_F(AppModelTest, SignedInFlagFollowsTheStoredUserAlone) {
  int notifications = 0;
  // Counts notifier changes. Two saves of the same user must notify only once, because the flag
  // goes from false to true a single time.
  const auto listener = AppModel::isLoggedInNotifier().addListener([&](const bool&) { ++notifications; });
  prefs().setString("webRedirectPopupShown", "1");
  test::runTask(AppModel::saveUser(sampleUser()));
  test::runTask(AppModel::saveUser(sampleUser()));
  AppModel::isLoggedInNotifier().removeListener(listener);
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(prefs().containsKey("webRedirectPopupShown"));
  EXPECT_EQ(AppModel::getUser(), sampleUser());

  // A restart with a user but no token: signed in; old keys are tidied.
  prefs().setString("insightsVersion", "3");
  // Resetting the flag and the cached store makes the following init behave like a fresh process
  // reading the file.
  AppModel::isLoggedInNotifier().setValue(false);
  PreferenceStore::resetInstance();
  ASSERT_TRUE(test::runTask(AppModel::init()));
  EXPECT_FALSE(AppModel::getAppToken().has_value());
  EXPECT_TRUE(AppModel::isLoggedInNotifier().value());
  EXPECT_FALSE(AppModel::store().containsKey("insightsVersion"));
}

TEST_F(AppModelTest, CredentialsAreNeverStoredOrLoggedInClear) {
  LogCapture logs;
  test::runTask(AppModel::saveAppToken(sampleToken()));
  test::runTask(AppModel::saveUser(sampleUser()));
  EXPECT_EQ(AppModel::getAppToken(), sampleToken());
  EXPECT_EQ(AppModel::getUser(), sampleUser());

  const QByteArray bytes = fileBytes();
  ASSERT_FALSE(bytes.isEmpty());
  // Each secret is checked against the raw file and against everything logged during the saves.
  for (const char* secret : {"access-TOKEN-a81b", "refresh-TOKEN-c3d4", "user-access-TOKEN-5f1c", "user-id-TOKEN-77aa"}) {
    EXPECT_FALSE(bytes.contains(secret)) << secret;
    EXPECT_FALSE(logs.contains(secret)) << secret;
  }
  EXPECT_TRUE(DataProtector::isProtected(*prefs().getString("appToken")));
  EXPECT_TRUE(DataProtector::isProtected(*prefs().getString("userData")));
}

TEST_F(AppModelTest, TheSessionsTokensAndTheOnesARefreshReplacedAreMaskedInEveryLogLine) {
  auto token = [](const std::string& access, const std::string& refresh) {
    AppToken t;
    t.accessToken = access;
    t.refreshToken = refresh;
    return t;
  };
  LogCapture logs;
  // Returns true when the logged line escaped masking, so EXPECT_FALSE means the secret was
  // redacted. The slash in each token becomes %2f, which tests the masking of the escaped,
  // lower-case form.
  auto quoted = [&](const std::string& secret) {
    logs.clear();
    // As a service's answer might quote it: percent-escaped in lower case.
    logLine("answer: " + QUrl::toPercentEncoding(QString::fromStdString(secret)).toLower().toStdString());
    return logs.lines().at(0) != "answer: <redacted>";
  };
  test::runTask(AppModel::saveAppToken(token("mask-access-1/aa", "mask-refresh-1/bb")));
  EXPECT_FALSE(quoted("mask-access-1/aa"));
  EXPECT_FALSE(quoted("mask-refresh-1/bb"));
  // A refresh: the new pair, and the one a request in flight still carries.
  test::runTask(AppModel::saveAppToken(token("mask-access-2/cc", "mask-refresh-2/dd")));
  for (const char* secret : {"mask-access-1/aa", "mask-refresh-1/bb", "mask-access-2/cc", "mask-refresh-2/dd"})
    EXPECT_FALSE(quoted(secret)) << secret;
  // A session stored by an earlier run, from its first read.
  prefs().setString("appToken", token("mask-access-3/ee", "mask-refresh-3/ff").toJson().dump());
  // That pair went straight into the store as plain JSON, bypassing AppModel, so the masking does
  // not know it until getAppToken reads it.
  EXPECT_TRUE(quoted("mask-access-3/ee")) << "not read yet: not known";
  ASSERT_TRUE(AppModel::getAppToken());
  EXPECT_FALSE(quoted("mask-access-3/ee"));
  EXPECT_FALSE(quoted("mask-refresh-3/ff"));
}

TEST_F(AppModelTest, AnOldUnprotectedValueIsReadAndProtectedOnTheNextSave) {
  // Plain JSON, as stored before protection existed: it is readable as is, and protected once
  // saved again.
  prefs().setString("appToken", sampleToken().toJson().dump());
  prefs().setString("userData", R"({"name":"Ada","onboardingCompleted":true})");
  EXPECT_EQ(AppModel::getAppToken(), sampleToken());
  auto user = AppModel::getUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "Ada");
  EXPECT_TRUE(user->onboardingCompleted);

  test::runTask(AppModel::saveAppToken(*AppModel::getAppToken()));
  EXPECT_TRUE(DataProtector::isProtected(*prefs().getString("appToken")));
  EXPECT_EQ(AppModel::getAppToken(), sampleToken());
}

TEST_F(AppModelTest, AnUnreadableStoredCredentialIsDroppedWithoutStoppingStartUp) {
  // A value protected under a different key file, which the default protector must fail to open.
  DataProtector otherKey(configDir() + "/other.key");
  const std::string foreign = otherKey.protect(R"({"name":"Eve"})");
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"tampered protected value", "nvp1:AAAAsecret-ish-garbage"},
      {"protected under another key", foreign},
      {"not JSON", "secret-plain-text"},
      {"not an object", R"(["secret-array"])"},
      {"field of the wrong type", R"({"name":"secret-name","onboardingCompleted":"yes","access_token":7})"},
  };
  // Every stored value contains the word secret, so the last check shows that the log names the
  // bad key but never quotes its value. The flag is set to true beforehand so that init must
  // actively clear it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    prefs().setString("userData", c.stored);
    prefs().setString("appToken", c.stored);
    AppModel::isLoggedInNotifier().setValue(true);
    ASSERT_TRUE(test::runTask(AppModel::init()));
    EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
    EXPECT_FALSE(prefs().containsKey("userData"));
    EXPECT_FALSE(AppModel::getAppToken().has_value());
    EXPECT_FALSE(prefs().containsKey("appToken"));
    EXPECT_TRUE(logs.contains("userData"));
    EXPECT_FALSE(logs.contains("secret"));
  }
}

TEST_F(AppModelTest, ADamagedKeyFileIsReplacedAndTheUserCanSignInAgain) {
  test::runTask(AppModel::saveAppToken(sampleToken()));
  const QString keyFile = DataProtector::defaultKeyFilePath();
  // Three damaged keys: too short, empty, and 33 bytes, one byte more than the 32 a fresh key is
  // checked to have. Each pass damages the key made by the previous pass.
  for (const QByteArray& damaged : {QByteArray("short"), QByteArray(), QByteArray(33, 'k')}) {
    SCOPED_TRACE(damaged.size());
    {
      QFile f(keyFile);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(damaged);
    }
    // Forces the next use to reread the key file instead of using the cached key.
    DataProtector::resetInstance();
    LogCapture logs;
    ASSERT_TRUE(test::runTask(AppModel::init()));
    // What the old key protected is gone; saving works again at once.
    EXPECT_FALSE(AppModel::getAppToken().has_value());
    test::runTask(AppModel::saveAppToken(sampleToken()));
    EXPECT_EQ(AppModel::getAppToken(), sampleToken());
    EXPECT_TRUE(logs.contains("data protection key file is damaged; moved aside"));
    EXPECT_FALSE(logs.contains("TOKEN"));
    QFile aside(keyFile + ".corrupt");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), damaged);
    EXPECT_EQ(QFile(keyFile).size(), 32);
    EXPECT_EQ(QFile(keyFile).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  }
}

TEST_F(AppModelTest, AnUndecodableVoiceNoteIsDroppedAndWritesGoOn) {
  test::runTask(AppModel::saveUpdateVoiceNote(note("s1", "first")));
  auto stored = *prefs().getStringList("voiceNotes");
  // Three bad entries surround a good one: text that is not JSON, an object whose id is a number,
  // and a JSON array. Each is logged once and dropped by the next write, which leaves two entries.
  stored.insert(stored.begin(), "{not json");
  stored.push_back(R"({"id":7})");
  stored.push_back(R"(["a list"])");
  prefs().setStringList("voiceNotes", stored);
  LogCapture logs;
  test::runTask(AppModel::saveUpdateVoiceNote(note("s2", "second")));
  EXPECT_EQ(ids(test::runTask(AppModel::getVoiceNotes())), (std::vector<std::optional<std::string>>{"s1", "s2"}));
  EXPECT_EQ(logs.count("a stored voice note cannot be decoded"), 3u);
  EXPECT_EQ(prefs().getStringList("voiceNotes")->size(), 2u);

  // With the key holding a string instead of a list, the next save starts a new list that holds
  // only its own note.
  prefs().setString("voiceNotes", "not a list");
  test::runTask(AppModel::saveUpdateVoiceNote(note("s3", "third")));
  EXPECT_EQ(ids(test::runTask(AppModel::getVoiceNotes())), (std::vector<std::optional<std::string>>{"s3"}));
}

}  // namespace
}  // namespace norvo
