// The voice-sample screens' states against the dev service's check: what a
// prompt screen shows through a take, a match and a mismatch; takes live in a
// private folder and leave it after every answer; the .m4a reader the check
// uses stays inside its input.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>

#include "data/models/verify_voice_response.h"
#include "mp4_audio_info.h"
#include "onboarding_test_support.h"
#include "presentation/onboarding/set_up_voice_cubit.h"
#include "support/clock.h"

namespace norvo::test {
namespace {

using Texts = std::vector<std::string>;
using Continue = SetUpVoiceCubit::Continue;

class VoiceSampleTest : public TakesTest {
 protected:
  std::unique_ptr<SetUpVoiceCubit> screen(int64_t step, std::deque<double> seconds = {}) {
    script = std::make_shared<ScriptedRecorder::Script>();
    script->seconds = std::move(seconds);
    return std::make_unique<SetUpVoiceCubit>(step, std::make_unique<ScriptedRecorder>(script));
  }
  // Lets the 10 s of a take pass and waits for the check's answer.
  void finishTake(SetUpVoiceCubit& cubit) {
    ASSERT_TRUE(cubit.state().isRecording);
    clock.advance(SetUpVoiceCubit::kTakeMs);
    ASSERT_TRUE(waitUntil([&] { return !cubit.state().isRecording && !cubit.state().busy; }));
  }
  // What is in the folder, read without preparing it (which clears stale takes).
  QStringList takesOnDisk() const {
    return QDir(takesFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
  }
  static QString takesFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/voice_samples");
  }
  void fetchPrompts() {
    SetUpVoiceIntroCubit intro;
    intro.fetchVoicePrompts();
    ASSERT_TRUE(waitUntil([&] { return intro.state().status == VoiceIntroStatus::promptsFetched; }));
  }

  std::shared_ptr<ScriptedRecorder::Script> script;
};

SetUpVoiceView shown(VoicePicture picture, std::string first, std::string title, std::string subtitle, Texts buttons) {
  return {picture, std::move(first), std::move(title), std::move(subtitle), std::move(buttons)};
}

TEST_F(VoiceSampleTest, PromptScreensThroughAMatchAMismatchAndARetake) {
  signIn();
  fetchPrompts();
  const auto& prompts = OnboardingOptionData::instance().onboardingVoicePrompts;
  ASSERT_EQ(prompts.size(), 2u);
  const std::string first = "\u201c" + prompts[0] + "\u201d", second = "\u201c" + prompts[1] + "\u201d";

  auto one = screen(0, {10.0});
  EXPECT_EQ(one->view(), shown(VoicePicture::record, "Say", first, "to your phone", {}));
  one->startRecordingAndUploading();
  one->startRecordingAndUploading();  // a take already runs: no second one
  EXPECT_EQ(one->view(), shown(VoicePicture::recordPulsing, "Say", first, "to your phone", {}));
  ASSERT_EQ(script->startedOn.size(), 1u);
  EXPECT_EQ(QFileInfo(script->startedOn[0]).absolutePath(), VoiceSampleTakes::folder());
  finishTake(*one);
  EXPECT_EQ(one->view(), shown(VoicePicture::done, "Say", first, "to your phone", {"Continue"}));
  EXPECT_TRUE(takesOnDisk().isEmpty());
  EXPECT_EQ(one->pressContinue(), Continue::nextPrompt);

  auto two = screen(1, {3.0, 10.0});
  two->startRecordingAndUploading();
  finishTake(*two);
  EXPECT_EQ(two->view(), shown(VoicePicture::failed, "Didn\u2019t quite get that, say", second,
                               "to your phone, again", {"Set up later", "Continue"}));
  EXPECT_TRUE(takesOnDisk().isEmpty());
  EXPECT_EQ(two->pressContinue(), Continue::retake);
  EXPECT_EQ(two->view(), shown(VoicePicture::recordPulsing, "Say", second, "to your phone", {}));
  finishTake(*two);
  EXPECT_EQ(two->view(), shown(VoicePicture::done, "Say", second, "to your phone", {"Done"}));
  EXPECT_EQ(two->pressContinue(), Continue::nothing);

  // Each take was checked against its own prompt.
  std::vector<std::string> expected;
  for (const auto& r : seen)
    if (r.path == "/auth/verify-voice")
      expected.push_back(r.body.contains(QByteArray::fromStdString(prompts[0])) ? "first" : "second");
  EXPECT_EQ(expected, (Texts{"first", "second", "second"}));

  // "Done" ends the onboarding without marking the user as onboarded.
  two->updatePreferenceAndNavigate();
  EXPECT_TRUE(two->state().busy);
  ASSERT_TRUE(waitUntil([&] { return two->state().finished; }));
  EXPECT_FALSE(two->state().busy);
  EXPECT_EQ(countOf("/authentication/update"), 1);
  EXPECT_FALSE(AppModel::getUser()->onboardingCompleted);
}

TEST_F(VoiceSampleTest, WhatTheCheckAnswersAndThatEveryTakeIsDeleted) {
  OnboardingOptionData::instance().onboardingVoicePrompts = {"Please take notes for this meeting."};
  struct Case {
    const char* name;
    bool signedIn;
    double seconds;  // negative: not an MP4
    int matched;
  };
  const Case cases[] = {
      {"about ten seconds", true, 10.0, 1},
      {"a second short of ten", true, 9.0, 1},
      {"too short", true, 3.0, 0},
      {"too long", true, 14.0, 0},
      {"not an MP4 file", true, -1, 0},
      {"the upload fails", false, 10.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signedIn && !AppModel::getAppToken()) signIn();
    if (!c.signedIn) {
      ASSERT_TRUE(awaitVoid(AppModel::clearAllData()));
    }
    auto cubit = screen(0, {c.seconds});
    cubit->startRecordingAndUploading();
    finishTake(*cubit);
    EXPECT_EQ(cubit->state().isRecordingMatched, c.matched);
    EXPECT_TRUE(takesOnDisk().isEmpty()) << takesOnDisk().join(",").toStdString();
  }
}

TEST_F(VoiceSampleTest, ATakeThatCannotStartGivesNoResultButAWayOn) {
  signIn();
  OnboardingOptionData::instance().onboardingVoicePrompts = {"One prompt."};
  auto cubit = screen(0);
  script->failStart = true;
  cubit->startRecordingAndUploading();
  ASSERT_TRUE(waitUntil([&] { return cubit->state().takeFailed; }));
  EXPECT_EQ(cubit->view(), shown(VoicePicture::record, "Say", "\u201cOne prompt.\u201d", "to your phone",
                                 {"Set up later", "Continue"}));
  EXPECT_EQ(cubit->state().isRecordingMatched, -1);
  EXPECT_TRUE(takesOnDisk().isEmpty());
  EXPECT_EQ(countOf("/auth/verify-voice"), 0);

  script->failStart = false;
  EXPECT_EQ(cubit->pressContinue(), Continue::retake);
  finishTake(*cubit);
  EXPECT_EQ(cubit->state().isRecordingMatched, 1);
}

TEST_F(VoiceSampleTest, WithoutPromptsNothingIsRecordedAndOnlyTheWayOutShows) {
  // The prompt list failed to load (not signed in): an empty list.
  fetchPrompts();
  EXPECT_TRUE(OnboardingOptionData::instance().onboardingVoicePrompts.empty());
  auto cubit = screen(0);
  cubit->startRecordingAndUploading();
  EXPECT_FALSE(cubit->state().isRecording);
  EXPECT_TRUE(script->startedOn.empty());
  EXPECT_EQ(cubit->view(), shown(VoicePicture::record, "", "", "", {"Set up later"}));
  EXPECT_EQ(cubit->pressContinue(), Continue::nothing);
}

TEST_F(VoiceSampleTest, AScreenClosedDuringATakeLeavesNoFileAndUploadsNothing) {
  signIn();
  OnboardingOptionData::instance().onboardingVoicePrompts = {"One prompt."};
  auto cubit = screen(0);
  cubit->startRecordingAndUploading();
  EXPECT_EQ(takesOnDisk().size(), 1);
  cubit.reset();
  EXPECT_TRUE(takesOnDisk().isEmpty());
  clock.advance(SetUpVoiceCubit::kTakeMs);
  testing::drainEvents();
  EXPECT_TRUE(takesOnDisk().isEmpty());
  EXPECT_EQ(countOf("/auth/verify-voice"), 0);
}

TEST_F(VoiceSampleTest, TakesGetPrivateExclusiveNamesInAPrivateFolder) {
  const QString folder = VoiceSampleTakes::folder();
  const QString a = VoiceSampleTakes::newTakePath(), b = VoiceSampleTakes::newTakePath();
  EXPECT_NE(a, b);
  const QRegularExpression name(QStringLiteral("^audio_%1_[0-9a-f]{16}\\.m4a$").arg(clock.nowMs()));
  for (const QString& p : {a, b}) {
    EXPECT_EQ(QFileInfo(p).absolutePath(), folder);
    EXPECT_TRUE(name.match(QFileInfo(p).fileName()).hasMatch()) << p.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat dir {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // A folder someone opened up is closed again; one replaced by a link to
  // elsewhere is refused.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  VoiceSampleTakes::folder();
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  ASSERT_TRUE(QDir(folder).removeRecursively());
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("elsewhere")));
  ASSERT_TRUE(QFile::link(dir_.filePath("elsewhere"), folder));
  EXPECT_THROW(VoiceSampleTakes::newTakePath(), std::runtime_error);
  EXPECT_TRUE(QDir(dir_.filePath("elsewhere")).isEmpty());
}

// Takes a crash or another run left behind, and takes older than a day, go
// when the folder is prepared; the takes a running screen holds stay.
TEST_F(VoiceSampleTest, PreparingTheFolderClearsStaleTakes) {
  const QString folder = VoiceSampleTakes::folder();
  ASSERT_EQ(folder, takesFolder());
  // Last written `ageMs` before the app clock's now.
  auto age = [&](const QString& path, int64_t ageMs) {
    const int64_t at = clock.nowMs() - ageMs;
    const struct timespec times[2] = {{at / 1000, 0}, {at / 1000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
  };
  auto plant = [&](const QString& name, int64_t ageMs) {
    const QString path = folder + QLatin1Char('/') + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("take");
    f.close();
    age(path, ageMs);
    return path;
  };
  const int64_t hour = 60 * 60 * 1000;
  const QString held = VoiceSampleTakes::newTakePath();
  const QString heldForDays = VoiceSampleTakes::newTakePath();
  age(heldForDays, 49 * hour);
  plant("audio_1_crashed.m4a", 2 * hour);          // left by an earlier run: held by nobody
  plant("audio_2_old.m4a", 25 * hour);             // older than a day
  plant(".partial", 0);                            // anything else in the folder
  ASSERT_TRUE(QFile::link(dir_.filePath("elsewhere.m4a"), folder + "/link.m4a"));  // a link, not followed
  QFile outside(dir_.filePath("elsewhere.m4a"));
  ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
  outside.close();

  VoiceSampleTakes::folder();
  EXPECT_EQ(takesOnDisk(), QStringList{QFileInfo(held).fileName()});
  EXPECT_TRUE(QFile::exists(dir_.filePath("elsewhere.m4a")));

  // A removed take is no longer held: should it come back, it is cleared.
  EXPECT_TRUE(VoiceSampleTakes::remove(held));
  plant(QFileInfo(held).fileName(), 0);
  VoiceSampleTakes::newTakePath();
  EXPECT_FALSE(QFile::exists(held));
}

TEST(Mp4AudioInfo, ReadsATakesHeadersAndStaysInsideAnyPrefix) {
  const QByteArray file = m4a::file(10.0);
  const auto info = mp4::readAudioInfo(std::string_view(file.constData(), file.size()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->majorBrand, "M4A ");
  EXPECT_DOUBLE_EQ(info->durationSeconds, 10.0);
  EXPECT_DOUBLE_EQ(info->trackSeconds, 10.0);
  EXPECT_EQ(info->sampleEntry, "mp4a");
  EXPECT_EQ(info->objectTypeIndication, 0x40);
  EXPECT_EQ(info->audioObjectType, 2);
  EXPECT_EQ(info->sampleRate, 44100);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->averageBitRate, 128000u);
  EXPECT_EQ(info->mediaDataBytes, 2048u);
  // Cut anywhere (or a box claiming more than there is), the reader neither
  // reads past the end nor accepts a file without its headers.
  for (qsizetype n = 0; n < file.size() - 2048 - 8; ++n)
    EXPECT_FALSE(mp4::readAudioInfo(std::string_view(file.constData(), static_cast<size_t>(n)))) << n;
  QByteArray lying = file;
  lying[3] = static_cast<char>(0xff);
  EXPECT_FALSE(mp4::readAudioInfo(std::string_view(lying.constData(), lying.size())));
}

TEST(VerifyVoiceResponseRecord, ReadsTheVerdictAndWritesEveryKeyInOrder) {
  const Json whole = Json::parse(R"({"match_success": true, "similarity_score": 1, "original_string": "a"})");
  const auto r = VerifyVoiceResponse::fromJson(whole);
  EXPECT_EQ(r.matchSuccess, true);
  EXPECT_EQ(r.similarityScore, 1.0);
  EXPECT_EQ(r.toJson().dump(),
            R"({"original_string":"a","transcribed_string":null,"match_success":true,"similarity_score":1.0,)"
            R"("cleaned_original":null,"cleaned_transcribed":null,"voice_sample_url":null})");
  EXPECT_THROW(VerifyVoiceResponse::fromJson(Json::parse(R"({"match_success": "yes"})")), std::exception);
}

}  // namespace
}  // namespace norvo::test
