#pragma once
// The older REST client's view of the response cache.

#include <QByteArray>
#include <optional>
#include <string>

#include "core/account_scope.h"
#include "data/datasource/remote/rest_callback.h"

namespace norvo {

class ApiCacheService {
 public:
  static constexpr const char* kNoCache = "No_cache_is_available";
  ApiCacheService() = delete;
  // Keeps the bytes for the account of `askedFor` (taken when the request
  // was made; now when none is given); false when the answer was asked for
  // before a wipe or a sign-in and is not kept. Throws when the store cannot
  // write.
  static bool saveDataWithCache(const std::string& key, const QByteArray& bytes,
                                std::optional<AccountScope> askedFor = std::nullopt);
  // The stored text, or "No_cache_is_available".
  static std::string getDataFromCache(const std::string& key);
  // Success with status 200 and the decoded body; a missing entry, or one
  // that is not valid JSON, is a failure with status -1.
  static RestCallback readFromCache(const std::string& key);
};

}  // namespace norvo
