#pragma once
// The native end of the web app's messages (protocol version 1). The web
// shell attaches one over its browser controller; `activeBridge` names it
// while attached, so deep links and the tray can send the web app to a path.
//
// The page posts envelopes as JSON text through NorvoNative.postMessage; the
// bridge answers requests and pushes the recording, transcript, upload and
// setting events back by running the page's `__norvoBridge._receive`. Both
// ways are tied to the web app's origin: what another page posts never
// arrives, and nothing is run in a page of another origin.

#include <QCoroTask>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "core/web_shell/web_bridge_services.h"
#include "support/event_bus.h"
#include "support/json.h"

namespace norvo {

class ShellWebController;

class WebShellBridge {
 public:
  static constexpr const char* kHandlerName = "NorvoNative";
  static constexpr int kProtocolVersion = 1;
  static constexpr int64_t kLevelIntervalMs = 100;
  // The largest saved file's "base64" text, in bytes (base64 is ASCII, one
  // byte a character): just under 200 MiB once decoded.
  static constexpr size_t kMaxSaveFileBase64 = 279'620'266;
  // The file systems' limit on one name, in bytes of UTF-8.
  static constexpr int kMaxFileNameBytes = 255;
  // Room in a message for everything around a saved file's "base64" text:
  // the envelope, its name and its type. A message may hold at most
  // kMaxSaveFileBase64 + this = 279,685,802 bytes of UTF-8, whatever its
  // characters: the cap counts bytes, not characters, since a character
  // costs one to four bytes in every copy the app makes of it. The text
  // arrives as UTF-16 (at most two bytes per UTF-8 byte), is measured
  // without a copy, converted once to exactly that many bytes and parsed;
  // with one save at a time, what the page can make the app hold is about
  // four times the cap, and one decoded file waiting for its save dialog.
  // The page's own end refuses a longer message before it leaves the page.
  static constexpr size_t kMessageEnvelopeAllowance = 64 * 1024;
  static constexpr const char* kUpdateCheckFailed = "Couldn't check for updates. Please try again.";

  // Over the app's own services.
  explicit WebShellBridge(ShellWebController& controller);
  WebShellBridge(ShellWebController& controller, std::shared_ptr<WebBridgeServices> services);
  ~WebShellBridge();
  WebShellBridge(const WebShellBridge&) = delete;
  WebShellBridge& operator=(const WebShellBridge&) = delete;

  // Installs the page's message handler (messages are taken only from the
  // web app's origin) and the event sources, and becomes the active bridge.
  void attach();
  // Removes all of that; clears the active bridge when it is this one.
  void detach();

  // Loads the web app at `path`, which must begin with "/" but not "//";
  // any other path is ignored.
  void pushNavigation(const std::string& path);

  ShellWebController& controller() const { return controller_; }

  // Whether the page can be seen (its window shown and not minimised). While
  // it cannot, display-only events (the input level) are not sent; state
  // events still are, so the page is right when it shows again. Without a
  // test the page counts as shown.
  void setPageShown(std::function<bool()> shown) { pageShown_ = std::move(shown); }

  static WebShellBridge* activeBridge();

  // The logout wipe of the browser: every cookie, then the web app's local
  // and session storage (in the attached page, and in the profile for the
  // web app's origin, so nothing stays when no page is open). Never fails.
  static QCoro::Task<> clearWebStorage();

  // The logout: what would reach the next page of the web app on behalf of
  // the signed-out user is dropped: the web path and share id waiting for a
  // page, and what the attached bridge has not delivered yet. The events a
  // page gets on "app.hello" come from the services, which forget on their
  // own.
  static void forgetSignedInUser();

  // One text message of the page (the JSON text of an envelope). A message
  // of more UTF-8 bytes than the largest saved file and its envelope is
  // refused unread; a request whose "id" or "method" is longer than any the
  // protocol uses (input_limits) is dropped.
  void _onMessage(const QString& text);
  // The longest message `_onMessage` reads, in bytes of UTF-8.
  size_t _maxMessageBytes() const { return maxSaveFileBase64_ + kMessageEnvelopeAllowance; }
  // The bytes of `text` in UTF-8 (a lone surrogate counts as the three bytes
  // of the U+FFFD it becomes), or nothing once more than `limit`: measured
  // without a copy, stopping at the limit.
  static std::optional<size_t> _utf8Size(QStringView text, size_t limit);

  // The suggested name of a saved file: the last path segment of `name`,
  // without control, invisible formatting or line and paragraph separator
  // characters (nothing can reorder or hide part of the name), "..", leading
  // dots or surrounding blanks (taken away in turn until neither leads; blank
  // letters such as U+3164 count as blanks), at most kMaxFileNameBytes of
  // UTF-8 (keeping a short extension, cut between characters); "download"
  // when nothing visible is left.
  static QString _saveFileName(const QString& name);
  // Same host (without "www.") and path (without one trailing "/").
  static bool _sameMeetingLink(const QUrl& link, const QUrl& url);

  // Tests: a smaller cap on the "base64" text of a saved file, in bytes.
  void _setMaxSaveFileBase64(size_t bytes) { maxSaveFileBase64_ = bytes; }

  // The payloads the page receives.
  Json _appInfo() const;
  Json _uploadsJson() const;
  Json _transcriptJson(const std::vector<Json>& messages, bool replace) const;
  Json _settingsJson() const;

 private:
  // What a request answers: a payload, nothing, or a failure's text.
  struct Outcome {
    std::optional<Json> payload;
    std::optional<std::string> error;
  };

  QCoro::Task<> _runRequest(std::optional<std::string> id, std::string method, Json payload);
  QCoro::Task<Outcome> _handleRequest(std::string method, Json payload);
  QCoro::Task<Outcome> _saveFile(Json payload);
  void _noteJoiningRecordedMeeting(const QUrl& url);
  void _respond(const std::optional<std::string>& id, const std::string& method, const Outcome& outcome);
  void _emit(const std::string& event, Json payload);
  void _send(const Json& envelope);
  // Runs everything sent in this turn of the event loop as one script, in
  // the order it was sent.
  void _flushOutbox();
  bool _pageShown() const { return !pageShown_ || pageShown_(); }
  void _sendHello();
  void _onLevel(double level);

  ShellWebController& controller_;
  std::shared_ptr<WebBridgeServices> services_;
  bool attached_ = false;
  size_t maxSaveFileBase64_ = kMaxSaveFileBase64;
  // The monotonic time of the last level event; none before the first.
  std::optional<int64_t> lastLevelMs_;
  int stateListener_ = 0;
  int levelListener_ = 0;
  int uploadedListener_ = 0;
  int transcriptListener_ = 0;
  int sessionsListener_ = 0;
  int onlineListener_ = 0;
  int settingListener_ = 0;
  std::function<bool()> pageShown_;
  // Delivery scripts waiting for the end of the current turn.
  std::vector<QString> outbox_;
  bool flushScheduled_ = false;
  // Requests still running check it after every wait.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvo
