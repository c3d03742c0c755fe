#pragma once
// A system browser for the desktop sign-in tests: it opens nothing, keeps the
// provider address it was given and, when asked, walks the redirect chain a
// browser would follow after the provider's consent.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/test_support.h"
#include "toolkit/plugins.h"

namespace norvo::test {

// Opens nothing; remembers the URL and, when told, walks the redirect chain
// a browser would follow after the provider's consent.
class FakeBrowser final : public UrlLauncherPlugin {
 public:
  bool opens = true;
  QString localhostIs = "127.0.0.1";  // what "localhost" resolves to
  std::string lastUrl;
  // What the last watched launch would be told if its opener failed later.
  std::function<void(const std::string&)> onFailed;
  bool launchUrl(const std::string& url) override {
    lastUrl = url;
    return opens;
  }
  bool launchUrlWatched(const std::string& url, std::function<void(const std::string&)> failed) override {
    onFailed = std::move(failed);
    return launchUrl(url);
  }
  QString state() const {
    return QUrlQuery(QUrl(QString::fromStdString(lastUrl))).queryItemValue("state", QUrl::FullyDecoded);
  }
  // GET `url`, following redirects as a browser would, "localhost" being
  // `localhostIs`; returns (status, body), 0 for no answer.
  std::pair<int, QByteArray> get(QUrl url, QByteArray method = "GET") {
    for (int hop = 0; hop < 5; ++hop) {
      std::unique_ptr<QNetworkReply> reply(method == "GET" ? network_.get(QNetworkRequest(url))
                                                           : network_.sendCustomRequest(QNetworkRequest(url), method));
      testing::waitUntil([&] { return reply->isFinished(); });
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (status < 300 || status > 399) return {status, reply->readAll()};
      url = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
      if (url.host() == "localhost") url.setHost(localhostIs);
    }
    return {0, {}};
  }

 private:
  QNetworkAccessManager network_;
};

// Where the provider sends the browser after consent: the service's callback
// for `provider` with the provider's `code` and the client's `state`.
inline QUrl oauthServiceCallback(const std::string& serviceBase, const char* provider, const QString& code,
                                 const QString& state) {
  QUrl url(QString::fromStdString(serviceBase) + "authentication/" + provider + "/oauth-callback");
  QUrlQuery q;
  q.addQueryItem("code", code);
  q.addQueryItem("state", QString::fromLatin1(QUrl::toPercentEncoding(state)));
  url.setQuery(q);
  return url;
}

}  // namespace norvo::test
