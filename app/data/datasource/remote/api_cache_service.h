#pragma once
// The older REST client's view of the response cache.

#include <QByteArray>
#include <string>

#include "data/datasource/remote/rest_callback.h"

namespace norvo {

class ApiCacheService {
 public:
  static constexpr const char* kNoCache = "No_cache_is_available";
  ApiCacheService() = delete;
  // Throws when the store cannot write.
  static void saveDataWithCache(const std::string& key, const QByteArray& bytes);
  // The stored text, or "No_cache_is_available".
  static std::string getDataFromCache(const std::string& key);
  // Success with status 200 and the decoded body; a missing entry, or one
  // that is not valid JSON, is a failure with status -1.
  static RestCallback readFromCache(const std::string& key);
};

}  // namespace norvo
