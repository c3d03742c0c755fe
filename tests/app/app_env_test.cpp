/*
 * Table-driven checks of how the build settings map to an environment kind, how that kind prefixes
 * the version tag, and which backend hosts get a plain http base URL. Each BuildSettings row gives
 * a backend host, a web-app URL and a customer domain, in that order. The case name is streamed
 * into each failure message so a failing row can be found.
 */
#include <gtest/gtest.h>

#include "core/app_env.h"

namespace norvo {
namespace {

struct EnvCase {
  const char* name;
  BuildSettings settings;
  AppEnvKind expected;
};

TEST(AppEnv, ResolvesEnvironmentFromTheBuildSettings) {
  const char* domain = "tavori.corp";  // 11 characters, as shipped
  // Precedence as the rows show it: a local backend or a local web app wins over everything, the
  // customer domain over staging, and staging over production. Matching on the customer domain
  // ignores letter case.
  const EnvCase cases[] = {
      {"loopback with port", {"127.0.0.1:8787", "https://app.example.com", domain}, AppEnvKind::local},
      {"local web app only", {"api.example.com", "http://localhost:3000", domain}, AppEnvKind::local},
      {"private lan", {"192.168.1.20", "https://app.example.com", domain}, AppEnvKind::local},
      {"ipv6 loopback", {"[::1]:8787", "https://app.example.com", domain}, AppEnvKind::local},
      {"local beats customer", {"127.0.0.1", "https://stg.tavori.corp", domain}, AppEnvKind::local},
      {"customer beats staging", {"api-stg.tavori.corp", "https://app.example.com", domain}, AppEnvKind::tavori},
      {"customer host in capitals", {"API.TAVORI.CORP", "https://app.example.com", domain}, AppEnvKind::tavori},
      {"staging api", {"api.staging.example.com", "https://app.example.com", domain}, AppEnvKind::stg},
      {"stg web app", {"api.example.com", "https://stg-app.example.com", domain}, AppEnvKind::stg},
      // Classified by host alone: "stg" in the path does not count.
      {"scheme and path", {"api.example.com", "https://app.example.com/stg", domain}, AppEnvKind::prod},
      {"production", {"api.example.com", "https://app.example.com", domain}, AppEnvKind::prod},
      // Unparsable: the whole value, lower-cased, is the host.
      {"unparsable value", {"api.example.com", "https://bad host STG", domain}, AppEnvKind::stg},
      {"empty host after scheme", {"api.example.com", "https://", domain}, AppEnvKind::prod},
      // No customer domain configured must not mark every build as customer.
      {"empty customer domain", {"api.example.com", "https://app.example.com", ""}, AppEnvKind::prod},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAppEnv(c.settings), c.expected) << c.name;
}

TEST(AppEnv, VersionTagCarriesTheEnvironmentPrefix) {
  const struct {
    std::optional<std::string> version;
    AppEnvKind env;
    const char* expected;
  } cases[] = {
      {"1.0.6", AppEnvKind::prod, "v1.0.6"},     {"1.0.6", AppEnvKind::stg, "stg/v1.0.6"},
      {"1.0.6", AppEnvKind::local, "local/v1.0.6"}, {"1.0.6", AppEnvKind::tavori, "tavori/v1.0.6"},
  };
  // Production gets a bare "v" tag, and every other kind puts its name and a slash in front. An
  // absent or empty version yields an empty tag for every kind, never a lone prefix.
  for (const auto& c : cases) EXPECT_EQ(appVersionTag(c.version, c.env), c.expected);
  for (auto env : {AppEnvKind::prod, AppEnvKind::stg, AppEnvKind::local, AppEnvKind::tavori}) {
    EXPECT_EQ(appVersionTag(std::nullopt, env), "");
    EXPECT_EQ(appVersionTag(std::string(), env), "");
  }
  // toString writes the enum's type name and the member name joined by a dot.
  EXPECT_EQ(toString(AppEnvKind::tavori), "AppEnvKind.tavori");
}

TEST(AppEnv, BaseUrlIsPlainOnlyForALocalBackend) {
  // Loopback hosts keep their port and get http, other hosts get https, and each result ends in a
  // slash.
  EXPECT_EQ(baseUrl("127.0.0.1:8787"), "http://127.0.0.1:8787/");
  EXPECT_EQ(baseUrl("localhost:9000"), "http://localhost:9000/");
  EXPECT_EQ(baseUrl("api.example.com"), "https://api.example.com/");
  // Only loopback names count; a LAN address still gets TLS.
  EXPECT_EQ(baseUrl("192.168.1.20"), "https://192.168.1.20/");
}

}  // namespace
}  // namespace norvo
