#pragma once
// The landing screen ("/auth"): the first screen of a signed-out user, with
// Google, Microsoft and e-mail sign-in, the "Last used" mark on the way the
// user signed in last time, and the terms footer.

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "presentation/auth/login_cubit.h"
#include "presentation/auth/sign_in_widgets.h"

class QLabel;

namespace norvo {

// A full-width provider button. Without a tap action it ignores presses but
// still answers the pointer.
class ProviderButton : public QPushButton {
  Q_OBJECT
 public:
  ProviderButton(const QString& objectName, const QString& label, QWidget* icon, QWidget* parent = nullptr);

  void setTapAction(std::function<void()> action) { action_ = std::move(action); }
  bool hasTapAction() const { return static_cast<bool>(action_); }
  void setLoading(bool loading);
  bool isLoading() const;
  // The "Last used" badge, placed by the card over the button's top-right
  // corner; it belongs to `badgeParent` so it may overhang the button.
  QLabel* makeBadge(QWidget* badgeParent);
  QLabel* badge() const { return badge_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void placeBadge();

  std::function<void()> action_;
  QWidget* icon_;
  BusySpinner* spinner_;
  QLabel* badge_ = nullptr;
};

class AuthLandingScreen : public QWidget {
  Q_OBJECT
 public:
  explicit AuthLandingScreen(QWidget* parent = nullptr);
  ~AuthLandingScreen() override;

  LoginCubit& cubit() const { return *cubit_; }
  // The page the footer's links open.
  static QString privacyPolicyUrl();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* _buildCard();
  QWidget* _buildTermsFooter();
  void _handleSocialLogin(std::function<QCoro::Task<>()> providerStep);
  void _onStateChange(const LoginState& state);
  void rebuild(const LoginState& state);

  std::unique_ptr<LoginCubit> cubit_;
  std::optional<std::string> lastLoginMethod_;
  LoggingInDialogSlot dialog_;
  ProviderButton* google_ = nullptr;
  ProviderButton* microsoft_ = nullptr;
  ProviderButton* email_ = nullptr;
};

// Shows the in-app browser page titled `title` over the current page of the
// app's view (or in a window of its own outside it); its back arrow takes
// it away.
void openInAppBrowserPage(QWidget* context, const QString& url, const QString& title);

}  // namespace norvo
