#pragma once
// Registers the "viroreve" URL scheme for the current user, so that a
// "viroreve:" link opened anywhere starts the client (or reaches the running
// one as a deep link): a desktop entry in the user's applications folder that
// runs this executable with the link, made the scheme's default handler.
// The same entry is the client's launcher in the desktop's menus, with the
// product icon (installed into the user's icon theme) and two actions, "Open
// Norvo" and "Quit Norvo", which reach a running client as "--open" and
// "--quit" (the way to quit where no tray shows the icon).

#include <QString>
#include <string>

namespace norvo {

inline constexpr const char* kUrlSchemeDesktopEntry = "norvo.desktop";
inline constexpr const char* kUrlSchemeMimeType = "x-scheme-handler/viroreve";
// The icon's name in the theme: `dataHome`/icons/hicolor/scalable/apps/norvo.svg.
inline constexpr const char* kProductIconName = "norvo";

// `path` as one argument of a desktop entry's Exec line: quoted, with the
// characters the quoting and the key file's string escapes reserve escaped,
// and "%" doubled so that it is never read as a field code.
std::string desktopExecArgument(const std::string& path);

// The entry for `executable`.
std::string urlSchemeDesktopEntry(const std::string& executable);

// Writes the icon and the entry under `dataHome` for `executable` and makes
// the entry the default handler. Failures are logged; it always returns.
void registerViroreveUrlScheme(const QString& executable, const QString& dataHome);
// The running executable, under the user's data folder.
void registerViroreveUrlScheme();

}  // namespace norvo
