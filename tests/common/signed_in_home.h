#pragma once
// A signed-in user in a throw-away home, written by the app's own session
// store (protected at rest exactly as the app keeps it), so the real program
// started on that home opens signed in. The token is one the dev service
// accepts (it starts with --accept-token).

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <memory>
#include <string>

#include "common/dev_service.h"
#include "common/test_support.h"
#include "core/app_model.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"

namespace norvo::testing {

// The program's configuration folder inside `home` (organisation and
// application are both "norvo").
inline QString norvoConfigFolder(const QDir& home) { return home.filePath(".config/norvo/norvo"); }

// Stores a user and a token valid for the next hour, with onboarding done.
// False when the store could not be written.
inline bool seedSignedInUser(const QDir& home, const std::string& accessToken = kDevToken) {
  const QString folder = norvoConfigFolder(home);
  if (!QDir().mkpath(folder)) return false;
  QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  auto store = std::make_shared<PreferenceStore>(folder + "/preferences.json");
  auto protector = std::make_shared<DataProtector>(folder + "/data_protection.key");
  runTask(AppModel::init(store, protector));
  AppToken token;
  token.accessToken = accessToken;
  token.refreshToken = "dev-refresh-token";
  token.tokenType = "Bearer";
  token.accessTokenExpiresAt =
      QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate).toStdString();
  token.userId = "dev";
  runTask(AppModel::saveAppToken(token));
  UserDo user;
  user.name = "Dev User";
  user.email = "dev@norvo.local";
  user.uid = "dev";
  user.accessToken = accessToken;
  user.onboardingCompleted = true;
  runTask(AppModel::saveUser(user));
  return AppModel::getUser().has_value() && QFile::exists(folder + "/preferences.json");
}

}  // namespace norvo::testing
