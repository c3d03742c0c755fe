/*
 * Reads and writes REST responses through the shared AppCacheManager: saving stores raw bytes
 * under a key, and reading loads the file the manager reports, turns it into text and then into a
 * RestCallback. A missing entry, an unreadable file and unparseable JSON all end as the same miss,
 * with status -1 and the sentinel text as data.
 */
#include "data/datasource/remote/api_cache_service.h"

#include <QFile>

#include "data/datasource/remote/app_cache_manager.h"
#include "support/logging.h"

namespace norvo {

bool ApiCacheService::saveDataWithCache(const std::string& key, const QByteArray& bytes,
                                        std::optional<AccountScope> askedFor) {
  return AppCacheManager::instance().putFile(key, bytes, std::move(askedFor));
}

std::string ApiCacheService::getDataFromCache(const std::string& key) {
  auto path = AppCacheManager::instance().getFileFromCache(key);
  if (!path) return kNoCache;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) return kNoCache;
  return QString::fromUtf8(f.readAll()).toStdString();
}

RestCallback ApiCacheService::readFromCache(const std::string& key) {
  logLine(">>>>>>>>>> ApiCacheService readFromCache " + key);
  const std::string text = getDataFromCache(key);
  if (text == kNoCache) return RestCallback{false, Json(kNoCache), -1};
  auto json = parseJson(text);
  // A damaged entry counts as none: the caller gets the ordinary miss.
  if (!json) return RestCallback{false, Json(kNoCache), -1};
  return RestCallback{true, std::move(*json), 200};
}

}  // namespace norvo
