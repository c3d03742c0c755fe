#pragma once
// Where the app's service lives and which environment a build talks to. The
// pure forms take the settings as arguments; the others use the build's.

#include <optional>
#include <string>
#include <string_view>

namespace norvo {

enum class AppEnvKind { prod = 0, stg = 1, local = 2, tavori = 3 };

// "AppEnvKind.prod" etc.
std::string toString(AppEnvKind kind);

struct BuildSettings {
  std::string apiHost;         // bare host, may carry a port
  std::string webAppUrl;       // origin with scheme
  std::string customerDomain;  // selects the customer environment only

  // The values this module was built with.
  static BuildSettings current();
};

// True when the backend host is on this machine ("localhost...", "127...").
bool isLocalBackend(std::string_view apiHost);

// "https://<host>/", or "http://<host>/" for a local backend.
std::string baseUrl(std::string_view apiHost);
std::string baseUrl();

AppEnvKind resolveAppEnv(const BuildSettings& settings);
AppEnvKind resolveAppEnv();

// "" for an absent or empty version; otherwise the environment's prefix
// ("", "stg/", "local/", "tavori/") + "v" + version.
// The version this app was built as.
std::string appVersion();
std::string appVersionTag(const std::optional<std::string>& version, AppEnvKind env);
std::string appVersionTag(const std::optional<std::string>& version);

}  // namespace norvo
