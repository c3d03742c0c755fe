#pragma once
// Puts the sign-in screens in place of their routes' placeholders.

namespace norvo {

// Registers AuthLandingScreen, LoginScreen, RegistrationScreen,
// OtpVerificationScreen, ForgotPasswordScreen and ResetPasswordScreen with
// the app's root view.
void registerSignInScreens();

}  // namespace norvo
