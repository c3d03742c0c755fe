/*
 * Registers one factory per sign-in screen name with MyApp. Each factory builds a new screen
 * whenever it is called, reading the route's arguments for the screens that need them.
 */
#include "presentation/auth/sign_in_screens.h"

#include "core/my_app.h"
#include "presentation/auth/auth_landing_screen.h"
#include "presentation/auth/login_screen.h"
#include "presentation/auth/otp_verification_screen.h"
#include "presentation/auth/password_screens.h"
#include "presentation/auth/registration_screen.h"

namespace norvo {

namespace {
// A missing key gives an empty QString, not an error.
QString arg(const RoutePage& page, const char* key) {
  auto it = page.spec.args.find(key);
  return it == page.spec.args.end() ? QString() : QString::fromStdString(it->second);
}
}  // namespace

void registerSignInScreens() {
  MyApp::registerScreen("AuthLandingScreen", [](const RoutePage&) -> QWidget* { return new AuthLandingScreen(); });
  MyApp::registerScreen("LoginScreen", [](const RoutePage&) -> QWidget* { return new LoginScreen(); });
  MyApp::registerScreen("RegistrationScreen", [](const RoutePage&) -> QWidget* { return new RegistrationScreen(); });
  MyApp::registerScreen("OtpVerificationScreen", [](const RoutePage& page) -> QWidget* {
    // Any purpose other than "forgotPassword", a missing one included, means registration.
    const OtpPurpose purpose =
        arg(page, "purpose") == QLatin1String("forgotPassword") ? OtpPurpose::forgotPassword : OtpPurpose::registration;
    return new OtpVerificationScreen(arg(page, "email"), purpose);
  });
  MyApp::registerScreen("ForgotPasswordScreen", [](const RoutePage&) -> QWidget* { return new ForgotPasswordScreen(); });
  // A route without a token builds the screen with an empty one.
  MyApp::registerScreen("ResetPasswordScreen",
                        [](const RoutePage& page) -> QWidget* { return new ResetPasswordScreen(arg(page, "token")); });
}

}  // namespace norvo
