/*
 * Builds the signed-out landing screen: a scrollable page holding a fixed-width card with a logo,
 * a heading, three ProviderButtons and a terms footer, driven by a LoginCubit. Each state from the
 * cubit goes to rebuild. While a social sign-in runs, rebuild shows the provider spinners and
 * removes every tap action, and it restores the actions afterwards. A Google or Microsoft tap
 * first awaits the AI processing notice and starts the provider step only on an explicit yes.
 * openInAppBrowserPage shows a footer link either on the app's page stack or in a window of its
 * own.
 */
#include "presentation/auth/auth_landing_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "core/my_app.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "presentation/auth/login_screen.h"
#include "presentation/web_shell/web_view_screen.h"
#include "router/go_compat.h"
#include "support/tasks.h"
#include "ui_kit/soft_shadow.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
using namespace sign_in_colors;

// Pixel offsets from the button's top-right corner: the badge rises kBadgeAbove above the top edge
// and overhangs the right edge by kBadgeBeyond.
constexpr int kBadgeAbove = 10;
constexpr int kBadgeBeyond = 8;

QWidget* imageIcon(const QString& asset, int size) {
  auto* icon = svgIcon(asset, size, size);
  // Clicks on the icon pass through to the button beneath it.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  return icon;
}
}  // namespace

ProviderButton::ProviderButton(const QString& objectName, const QString& label, QWidget* icon, QWidget* parent)
    : QPushButton(parent), icon_(icon), spinner_(new BusySpinner(18, kAccent, this)) {
  setObjectName(objectName);
  // The label is drawn by a child; assistive tools read the button's own name.
  setAccessibleName(label);
  setFixedHeight(48);
  setCursor(Qt::PointingHandCursor);
  pressOnEnter(this);
  setAttribute(Qt::WA_Hover);
  // The focus ring comes last, so it stays while the pointer is over the
  // button too.
  setStyleSheet(QStringLiteral("QPushButton { background: white; border: 1px solid #E0E2E6; border-radius: 8px; }"
                               "QPushButton:hover { background: #F4F5F7; border: 1px solid #B9BDC6; }"
                               "QPushButton:focus { border: 2px solid %1; }")
                    .arg(ui_kit_colors::kFocusRing.name()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(10);
  // Stretches on both sides centre the icon, spinner and label as one group.
  row->addStretch();
  // Reparenting makes the button own the icon it was given.
  icon_->setParent(this);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  // The spinner starts hidden; setLoading swaps it with the icon.
  spinner_->hide();
  auto* text = interMediumText(label, ui_kit_colors::kPrimaryText, 14);
  text->setObjectName(QStringLiteral("label"));
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text, 0, Qt::AlignVCenter);
  row->addStretch();
  // A click with no action set does nothing. This is how rebuild disables the buttons during
  // sign-in without calling setEnabled.
  connect(this, &QPushButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void ProviderButton::setLoading(bool loading) {
  // Exactly one of the icon and the spinner is visible at any time.
  icon_->setVisible(!loading);
  spinner_->setVisible(loading);
}

// isVisibleTo asks whether the spinner would show relative to this button, so the answer holds
// even while the button or its window is hidden.
bool ProviderButton::isLoading() const { return spinner_->isVisibleTo(const_cast<ProviderButton*>(this)); }

QLabel* ProviderButton::makeBadge(QWidget* badgeParent) {
  badge_ = new QLabel(QStringLiteral("Last used"), badgeParent);
  badge_->setObjectName(objectName() + QStringLiteral("LastUsedBadge"));
  QFont f = badge_->font();
  f.setFamily(QStringLiteral("InterMedium"));
  f.setPixelSize(12);
  badge_->setFont(f);
  badge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: #EEF3FF; border: 1px solid #C7D6FF;"
                                       " border-radius: 10px; padding: 2px 8px; }")
                            .arg(kAccent.name()));
  // adjustSize fixes the badge's width before placeBadge uses it to right-align the badge.
  badge_->adjustSize();
  badge_->raise();
  placeBadge();
  return badge_;
}

bool ProviderButton::event(QEvent* e) {
  // The base class handles the event first, so the new geometry is in place when placeBadge reads
  // it.
  const bool handled = QPushButton::event(e);
  if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show) placeBadge();
  return handled;
}

// Example: a 400-wide button whose top-left maps to (32,200) in the card, with an 80-wide badge,
// gives topRight (432,200) and moves the badge to (360,190).
void ProviderButton::placeBadge() {
  if (!badge_ || !badge_->parentWidget()) return;
  const QPoint topRight = mapTo(badge_->parentWidget(), QPoint(width(), 0));
  badge_->move(topRight.x() + kBadgeBeyond - badge_->width(), topRight.y() - kBadgeAbove);
  // Raised again so the badge stays above sibling widgets added to the card after it.
  badge_->raise();
}

QString AuthLandingScreen::privacyPolicyUrl() { return QStringLiteral(NORVO_PRIVACY_POLICY_URL); }

AuthLandingScreen::AuthLandingScreen(QWidget* parent)
    : QWidget(parent), cubit_(std::make_unique<LoginCubit>()), lastLoginMethod_(AppModel::getLastLoginMethod()) {
  setObjectName(QStringLiteral("AuthLandingScreen"));
  // Logs a screen event in the background each time a landing screen is constructed.
  startDetached(AppAnalytics::logEvent({{"platform", std::string("unknown")}}), "analytics");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kPageBackground);
  setPalette(pal);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // No Tab stop of its own: the first Tab goes to the card's first button.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("landingBody"));
  body->setStyleSheet(QStringLiteral("#landingBody { background: %1; }").arg(kPageBackground.name()));
  auto* centre = new QVBoxLayout(body);
  centre->setContentsMargins(24, 24, 24, 24);
  // The card, and with it the buttons, exists before the cubit listener is installed and rebuild
  // first runs.
  QWidget* card = _buildCard();
  centre->addWidget(card, 0, Qt::AlignCenter);
  // Drawn beside the card, not through it: the provider button's spinner
  // then repaints only itself.
  SoftShadow::attach(card, SoftShadowStyle{32, QPoint(0, 8), QColor(21, 39, 45, 22), 32});
  scroll->setWidget(body);
  layout->addWidget(scroll);

  // The explicit rebuild gives the buttons their tap actions and loading flags from the current
  // state.
  cubit_->listen([this](const LoginState& s) { _onStateChange(s); });
  rebuild(cubit_->state());
}

AuthLandingScreen::~AuthLandingScreen() = default;

void AuthLandingScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The screen holds the focus itself, showing none: the window's
  // activation would otherwise hand it to its first control without a
  // keypress, and a keyboard user's first Tab would skip that control.
  QWidget* focus = window()->focusWidget();
  // When focus is already on this screen or inside it, it is left where it is.
  if (!focus || (focus != this && !isAncestorOf(focus))) setFocus(Qt::OtherFocusReason);
}

QWidget* AuthLandingScreen::_buildCard() {
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("landingCard"));
  // The card is fixed at 400 pixels; the scroll area takes care of windows too narrow for it.
  card->setFixedWidth(400);
  card->setStyleSheet(QStringLiteral("#landingCard { background: white; border: 1px solid #ECEDF0;"
                                     " border-radius: 32px; }"));

  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(32, 40, 32, 32);
  col->setSpacing(0);
  auto* logo = svgIcon(QStringLiteral("ic_norvo_big"), 56, 56);
  logo->setObjectName(QStringLiteral("logo"));
  col->addWidget(logo, 0, Qt::AlignHCenter);
  col->addSpacing(20);
  auto* title = interMediumText(QStringLiteral("Welcome to Norvo"), ui_kit_colors::kPrimaryText, 24, Qt::AlignCenter);
  title->setObjectName(QStringLiteral("heading"));
  col->addWidget(title);
  col->addSpacing(8);
  auto* line = interText(QStringLiteral("Conversations in. Execution out. Use your work email for the best calendar "
                                        "match."),
                         kGrey, 14, Qt::AlignCenter);
  line->setObjectName(QStringLiteral("subheading"));
  line->setWordWrap(true);
  line->setFixedWidth(300);
  col->addWidget(line, 0, Qt::AlignHCenter);
  col->addSpacing(28);

  google_ = new ProviderButton(QStringLiteral("googleButton"), QStringLiteral("Continue with Google"),
                               imageIcon(QStringLiteral("ic_google"), 18));
  microsoft_ = new ProviderButton(QStringLiteral("microsoftButton"), QStringLiteral("Continue with Microsoft"),
                                  imageIcon(QStringLiteral("ic_microsoft"), 16));
  email_ = new ProviderButton(QStringLiteral("emailButton"), QStringLiteral("Continue with Email"),
                              imageIcon(QStringLiteral("ic_mail"), 16));
  // The order of this table is the order of the buttons. Each string is compared with the stored
  // last login method.
  const std::pair<ProviderButton*, const char*> methods[] = {
      {google_, "google"}, {microsoft_, "microsoft"}, {email_, "email"}};
  bool first = true;
  for (const auto& [button, method] : methods) {
    // The 12-pixel gaps go only between buttons, never before the first one.
    if (!first) col->addSpacing(12);
    first = false;
    col->addWidget(button);
    // Only an exact match marks a button.
    if (lastLoginMethod_ == method) button->makeBadge(card);
  }
  col->addSpacing(24);
  col->addWidget(_buildTermsFooter());
  return card;
}

QWidget* AuthLandingScreen::_buildTermsFooter() {
  auto* footer = new QLabel();
  footer->setObjectName(QStringLiteral("termsFooter"));
  footer->setTextFormat(Qt::RichText);
  // A link's words stay on one line.
  const QString link = QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>");
  footer->setText(QStringLiteral("<span style=\"color:%1\">By continuing, you agree to Norvo's </span>%2"
                                 "<span style=\"color:%1\"> and </span>%3<span style=\"color:%1\">.</span>")
                      .arg(kGrey.name(), link.arg(QStringLiteral("Terms"), kAccent.name(), QStringLiteral("Terms")),
                           link.arg(QStringLiteral("Privacy Policy"), kAccent.name(), QStringLiteral("Privacy&nbsp;Policy"))));
  QFont f = footer->font();
  f.setFamily(QStringLiteral("Inter"));
  f.setPixelSize(12);
  footer->setFont(f);
  footer->setAlignment(Qt::AlignCenter);
  footer->setWordWrap(true);
  footer->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // The cursor is a hand only while it is over a link; an empty string means the pointer has left
  // the link.
  connect(footer, &QLabel::linkHovered, footer,
          [footer](const QString& l) { footer->setCursor(l.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor); });
  // Both links open the same page; only the title differs.
  connect(footer, &QLabel::linkActivated, this,
          [this](const QString& title) { openInAppBrowserPage(this, privacyPolicyUrl(), title); });
  return footer;
}

// With no notice function set, the tap does nothing. Otherwise the notice is shown now, and the
// provider step starts only on an answer of exactly true. False, no answer, or a screen deleted
// meanwhile ends the attempt.
void AuthLandingScreen::_handleSocialLogin(std::function<QCoro::Task<>()> providerStep) {
  auto& notice = SignInDialogs::current().aiProcessingNotice;
  if (!notice) return;
  // The coroutine takes its inputs by value and holds the screen through a QPointer, because it
  // can outlive the screen while the notice is open.
  auto run = [](QPointer<AuthLandingScreen> self, QCoro::Task<std::optional<bool>> answer,
                std::function<QCoro::Task<>()> step) -> QCoro::Task<> {
    const std::optional<bool> agreed = co_await std::move(answer);
    if (!self || agreed != true) co_return;
    // The provider step is itself detached, so this coroutine ends without waiting for the
    // sign-in.
    startDetached(step(), "social sign-in");
  };
  startDetached(run(QPointer<AuthLandingScreen>(this), notice(this), std::move(providerStep)), "AI notice");
}

void AuthLandingScreen::rebuild(const LoginState& state) {
  // Spinners follow the per-provider flags. The email button is never set loading here.
  const bool running = state.socialSignInRunning();
  google_->setLoading(state.isGoogleLoading);
  microsoft_->setLoading(state.isMicrosoftLoading);
  if (running) {
    // While a social sign-in runs, every button loses its action, so a second tap cannot start
    // another sign-in. The next state without a running sign-in restores the actions.
    for (auto* b : {google_, microsoft_, email_}) b->setTapAction(nullptr);
    return;
  }
  // These lambdas capture this. The buttons sit inside the screen's widget tree, so they are
  // destroyed with it.
  google_->setTapAction([this] { _handleSocialLogin([this] { return cubit_->signInWithGoogle(); }); });
  microsoft_->setTapAction([this] { _handleSocialLogin([this] { return cubit_->signInWithMicrosoft(); }); });
  email_->setTapAction([this] { GoCompat::push(this, "/login"); });
}

void AuthLandingScreen::_onStateChange(const LoginState& state) {
  // On success the buttons are left as they are, and followLoginOutcome handles what follows.
  if (state.status != LoginStatus::success) rebuild(state);
  // The dialog's Cancel ends the browser wait; the state then clears the
  // flag and the dialog goes.
  dialog_.follow(this, state.socialSignInRunning(), [] { DesktopOAuthService::cancel(); });
  followLoginOutcome(this, *cubit_, state);
}

void openInAppBrowserPage(QWidget* context, const QString& url, const QString& title) {
  MyApp* app = nullptr;
  // Walks up from context to the first MyApp ancestor. A null context skips the walk and takes the
  // window path.
  for (QWidget* w = context; w && !app; w = w->parentWidget()) app = qobject_cast<MyApp*>(w);
  auto* page = new WebViewScreen(url, title);
  // Outside the app, the page is a top-level window sized like context's window, or 800x600 with
  // no context, and it deletes itself when closed.
  if (!app) {
    page->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(page, &WebViewScreen::closeRequested, page, &QWidget::close);
    page->resize(context ? context->window()->size() : QSize(800, 600));
    page->show();
    return;
  }
  // The page underneath is held through a QPointer, so closing returns to it only if it still
  // exists.
  QPointer<QWidget> under = app->pages()->currentWidget();
  app->pages()->addWidget(page);
  app->pages()->setCurrentWidget(page);
  QObject::connect(page, &WebViewScreen::closeRequested, app, [app, page, under] {
    // deleteLater is used, not delete, because the page is the sender of the signal being handled.
    app->pages()->removeWidget(page);
    page->deleteLater();
    if (under) app->pages()->setCurrentWidget(under);
  });
}

}  // namespace norvo
