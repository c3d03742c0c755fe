#include "ui_kit/fonts.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>

#include "support/logging.h"

namespace norvo {

QStringList ensureAppFonts() {
  static const QStringList families = [] {
    QStringList out;
    const QDir dir(QStringLiteral(":/fonts"));
    for (const QString& file : dir.entryList(QDir::Files, QDir::Name)) {
      const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
      if (id < 0) {
        logLine("ensureAppFonts: could not load " + file.toStdString());
        continue;
      }
      for (const QString& family : QFontDatabase::applicationFontFamilies(id))
        if (!out.contains(family)) out.append(family);
    }
    // Older screens name the medium weight as its own family, and "Mont" is
    // not free to ship: both resolve to fonts that are.
    QFont::insertSubstitution(QStringLiteral("InterMedium"), QStringLiteral("Inter"));
    QFont::insertSubstitution(QStringLiteral("Mont"), QString::fromLatin1(kMontStandIn));
    return out;
  }();
  return families;
}

}  // namespace norvo
