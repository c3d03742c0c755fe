#pragma once
// The web app's origin, fixed by the build, parsed once for the process.

#include <QUrl>
#include <string>

namespace norvo {

class WebAppEndpoint {
 public:
  WebAppEndpoint() = delete;
  // The origin: scheme, host and port, no path.
  static const QUrl& uri();
  // The origin joined with a path that begins with "/".
  static QUrl withPath(const std::string& path);
  // Same scheme, host and port (default ports filled in).
  static bool isSameOrigin(const QUrl& url);
  static bool sameOrigin(const QUrl& a, const QUrl& b);
  // Points the app at another web app (tests); an empty URL restores the build's.
  static void setForTesting(const QUrl& origin);
};

}  // namespace norvo
