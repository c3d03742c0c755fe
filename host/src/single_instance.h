#pragma once
// One running instance per user. The running instance listens on a per-user
// local socket in the user's runtime folder; a later start connects, writes its
// launch link (possibly empty) and ends. The link is never logged: it may
// carry tokens, so the socket lives only in a folder that is the user's own
// (owned by them, mode 0700); without one there is no hand-off.
//
// Besides links, a later start hands over the commands of the desktop
// entry's actions, "--open" and "--quit", which the running instance runs as
// the tray's "Open Norvo" and "Quit Norvo".

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

namespace norvo {

inline constexpr const char* kOpenCommand = "--open";
inline constexpr const char* kQuitCommand = "--quit";

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // The per-user socket path, e.g. $XDG_RUNTIME_DIR/norvo-1000; none when
  // the runtime folder is missing or not private to this user.
  static std::optional<QString> ServerName();
  // True when `dir` is a real folder (no link) owned by this user that no
  // one else may enter.
  static bool IsPrivateFolder(const QString& dir);

  explicit SingleInstance(std::optional<QString> serverName = ServerName(), QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Role { Primary, HandedOff };
  // Becomes the running instance, or hands `link` to the one that runs. A
  // socket left behind by a crashed instance is removed. When listening is
  // impossible for another reason the process still runs, as its own
  // instance; so does one without a socket name.
  Role Claim(const std::string& link);
  // Hands `message` to the running instance without ever becoming one;
  // false when none runs (or there is no socket name).
  bool HandOffOnly(const std::string& message);

 Q_SIGNALS:
  // A later start handed its launch over.
  void handOff(const std::string& link);

 private:
  bool HandOffTo(const std::string& link);
  void OnNewConnection();

  QString name_;
  QLocalServer server_;
};

}  // namespace norvo
