/*
 * Builds and installs the desktop entry that handles "viroreve" links and registers it with the
 * desktop's tools. desktopExecArgument escapes the executable path for the Exec lines, and
 * urlSchemeDesktopEntry puts it into the entry's text. registerViroreveUrlScheme installs the
 * icon, writes the entry, then runs xdg-mime and, when present, update-desktop-database. Each step
 * signals failure with a RegistrationError naming the step, and the register function catches it
 * and logs it.
 */
#include "core/platform/url_scheme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <stdexcept>
#include <string_view>

#include "support/logging.h"

namespace norvo {
namespace {

// Applies separately to the tool starting and to it finishing, so a hung tool can hold the caller
// for up to about twenty seconds.
constexpr int kToolTimeoutMs = 10'000;

// A failed step, with where it failed in place of a stack trace.
class RegistrationError : public std::runtime_error {
 public:
  RegistrationError(const std::string& what, std::string step) : std::runtime_error(what), step(std::move(step)) {}
  std::string step;
};

QString userDataHome() {
  const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
  if (!configured.isEmpty() && QDir::isAbsolutePath(configured)) return configured;
  return QDir::homePath() + "/.local/share";
}

void writeEntry(const QString& folder, const std::string& text) {
  QDir dir(folder);
  if (!dir.exists()) {
    if (!QDir().mkpath(folder)) throw RegistrationError("cannot create " + folder.toStdString(), "creating the folder");
    // Only a folder created here gets owner-only permissions; an existing folder keeps its own.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed write
  // leaves any earlier entry in place.
  QSaveFile file(dir.filePath(kUrlSchemeDesktopEntry));
  if (!file.open(QIODevice::WriteOnly))
    throw RegistrationError(file.errorString().toStdString(), "writing the desktop entry");
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  if (!file.commit()) throw RegistrationError(file.errorString().toStdString(), "writing the desktop entry");
}

// Runs a tool with an argument list (no shell); throws unless it succeeds.
void runTool(const QString& program, const QStringList& arguments) {
  // The command line as text, used as the step that is logged if the tool fails.
  const std::string step = (QStringList{program} + arguments).join(' ').toStdString();
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty()) throw RegistrationError(program.toStdString() + " not found", step);
  QProcess process;
  // Merged channels let the error message below carry stdout and stderr together.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(path, arguments);
  if (!process.waitForStarted(kToolTimeoutMs)) throw RegistrationError(process.errorString().toStdString(), step);
  if (!process.waitForFinished(kToolTimeoutMs)) {
    // After a kill the process is waited for with the default timeout before the error is thrown.
    process.kill();
    process.waitForFinished();
    throw RegistrationError(program.toStdString() + " did not finish", step);
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    throw RegistrationError(program.toStdString() + " exited with " + std::to_string(process.exitCode()) +
                                (output.isEmpty() ? "" : ": " + output.toStdString()),
                            step);
  }
}

}  // namespace

std::string desktopExecArgument(const std::string& path) {
  // Quoted only when a reserved character needs it: simple openers split the
  // Exec line at spaces and take quotes literally.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Example: "/opt/norvo/norvo" has no reserved character and stays bare; "/opt/My App/norvo" has
  // a space and is wrapped in double quotes.
  const bool quote = path.find_first_of(kReserved) != std::string::npos;
  // Inside double quotes '"', '`', '$' and '\' take a backslash; "%" is
  // doubled everywhere so that it is never read as a field code.
  std::string argument = quote ? "\"" : "";
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    // Example: "/a%b" becomes "/a%%b", with or without quotes.
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  // The Exec value is a key-file string, whose escapes are undone before the
  // quoting is read: every backslash is doubled again.
  std::string value;
  // Example: "/a b/$x" becomes "/a b/\$x" in quotes after the first pass, and the backslash is
  // doubled here to "/a b/\\$x".
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string urlSchemeDesktopEntry(const std::string& executable) {
  // One escaped path serves all three Exec lines: "%u" receives the link, and the two actions pass
  // "--open" and "--quit".
  const std::string exec = desktopExecArgument(executable);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Norvo\n"
         "Comment=Meeting notes\n"
         "Icon=" +
         std::string(kProductIconName) +
         "\n"
         "Exec=" +
         exec +
         " %u\n"
         "Terminal=false\n"
         "Categories=Office;AudioVideo;\n"
         "StartupWMClass=norvo\n"
         "MimeType=" +
         std::string(kUrlSchemeMimeType) +
         ";\n"
         "Actions=Open;Quit;\n"
         "\n"
         "[Desktop Action Open]\n"
         "Name=Open Norvo\n"
         "Exec=" +
         exec +
         " --open\n"
         "\n"
         "[Desktop Action Quit]\n"
         "Name=Quit Norvo\n"
         "Exec=" +
         exec + " --quit\n";
}

void installProductIcon(const QString& dataHome) {
  QFile source(QStringLiteral(":/norvo/norvo.svg"));
  if (!source.open(QIODevice::ReadOnly)) throw RegistrationError("the icon is missing", "installing the icon");
  const QByteArray svg = source.readAll();
  const QString folder = dataHome + "/icons/hicolor/scalable/apps";
  const QString path = folder + "/" + kProductIconName + ".svg";
  QFile current(path);
  // An installed icon whose bytes already match is left untouched, so repeated registrations do
  // not rewrite it.
  if (current.open(QIODevice::ReadOnly) && current.readAll() == svg) return;
  current.close();
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) throw RegistrationError("cannot create " + folder.toStdString(), "installing the icon");
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw RegistrationError(file.errorString().toStdString(), "installing the icon");
  file.write(svg);
  if (!file.commit()) throw RegistrationError(file.errorString().toStdString(), "installing the icon");
}

void registerViroreveUrlScheme(const QString& executable, const QString& dataHome) {
  try {
    if (executable.isEmpty()) throw RegistrationError("the executable's path is unknown", "finding the executable");
    const QString folder = dataHome + "/applications";
    // The icon first: the entry names it. Without it the entry still works.
    try {
      installProductIcon(dataHome);
    } catch (const RegistrationError& e) {
      logLine(std::string("[UrlScheme] Failed to install the icon: ") + e.what());
    }
    writeEntry(folder, urlSchemeDesktopEntry(executable.toStdString()));
    // This has to run after the entry is written: xdg-mime is given the entry's file name, and a
    // failure here skips the database update.
    runTool("xdg-mime", {"default", kUrlSchemeDesktopEntry, kUrlSchemeMimeType});
    // update-desktop-database is optional; without it the step is skipped rather than failing.
    if (!QStandardPaths::findExecutable("update-desktop-database").isEmpty())
      runTool("update-desktop-database", {folder});
  } catch (const RegistrationError& e) {
    logLine(std::string("[UrlScheme] Failed to register viroreve: ") + e.what());
    logLine("[UrlScheme] Stack trace: " + e.step);
  } catch (const std::exception& e) {
    logLine(std::string("[UrlScheme] Failed to register viroreve: ") + e.what());
    logLine("[UrlScheme] Stack trace: unknown");
  }
}

void registerViroreveUrlScheme() {
  registerViroreveUrlScheme(QCoreApplication::applicationFilePath(), userDataHome());
}

}  // namespace norvo
