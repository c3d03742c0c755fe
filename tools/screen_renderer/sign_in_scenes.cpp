// The sign-in screens as a new user meets them.

#include <QLineEdit>
#include <QTest>

#include "core/app_model.h"
#include "presentation/auth/auth_landing_screen.h"
#include "presentation/auth/login_screen.h"
#include "presentation/auth/otp_verification_screen.h"
#include "presentation/auth/password_screens.h"
#include "presentation/auth/registration_screen.h"
#include "scene_registry.h"
#include "support/tasks.h"

namespace norvo::screens {
namespace {

// Types into the line edit with that object name as key clicks. A field that is not found is
// skipped without a message, so a renamed field leaves the picture without its text.
void type(QWidget* view, const char* field, const QString& text) {
  if (auto* edit = view->findChild<QLineEdit*>(QString::fromLatin1(field))) QTest::keyClicks(edit, text);
}

// The saved login method marks the landing badge. The save is started detached and not awaited, so
// the screen is returned at once.
const SceneRegistration landing("landing", {[] {
                                              // The badge marks the way used last time.
                                              startDetached(AppModel::saveLastLoginMethod("google"));
                                              return new AuthLandingScreen();
                                            },
                                            nullptr});

const SceneRegistration signInError("sign-in-error",
                                    {[] { return new LoginScreen(); },
                                     [](QWidget* view) {
                                       // Both fields are filled by key clicks before the failure
                                       // state is set, so the picture shows typed input beside the
                                       // error.
                                       type(view, "emailField", QStringLiteral("dev@norvo.local"));
                                       type(view, "passwordField", QStringLiteral("not-my-password"));
                                       // What the service answers to a wrong password.
                                       auto* screen = static_cast<LoginScreen*>(view);
                                       // Puts the screen's cubit straight into its failure state
                                       // with the message, without any sign-in attempt.
                                       screen->cubit().emitState(
                                           LoginState{LoginStatus::failure, QStringLiteral("Invalid email or password")});
                                     }});

// The taller 1024 x 820 window gives the longer form more room than the default 1024 x 760.
const SceneRegistration registration("registration", {[] { return new RegistrationScreen(); },
                                                      [](QWidget* view) {
                                                        type(view, "firstNameField", QStringLiteral("Ada"));
                                                        type(view, "lastNameField", QStringLiteral("Lovelace"));
                                                        type(view, "workEmailField", QStringLiteral("ada@norvo.local"));
                                                        type(view, "passwordField", QStringLiteral("Analytical#1"));
                                                      },
                                                      QSize(1024, 820)});

const SceneRegistration code("code", {[] {
                                        return new OtpVerificationScreen(QStringLiteral("ada@norvo.local"),
                                                                         OtpPurpose::registration);
                                      },
                                      [](QWidget* view) {
                                        // Only the first three digit boxes are typed, each into
                                        // its own field, so the code shows as partly entered.
                                        type(view, "digitBox0", QStringLiteral("4"));
                                        type(view, "digitBox1", QStringLiteral("2"));
                                        type(view, "digitBox2", QStringLiteral("7"));
                                      }});

// The two passwords differ only in their last character, so the confirmation does not match the
// new password.
const SceneRegistration reset("reset", {[] { return new ResetPasswordScreen(QStringLiteral("token")); },
                                        [](QWidget* view) {
                                          type(view, "newPasswordField", QStringLiteral("Fresh#Pass1"));
                                          type(view, "confirmPasswordField", QStringLiteral("Fresh#Pass"));
                                        }});

}  // namespace
}  // namespace norvo::screens
