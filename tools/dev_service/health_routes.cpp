// Reachability page (the client's online check wants a 200) and a health check.

#include <nlohmann/json.hpp>

#include "dev_service.h"

namespace norvo::dev {

void DevService::RegisterHealthRoutes() {
  server_.route(QStringLiteral("/generate_204"), QHttpServerRequest::Method::Get,
                [] { return QHttpServerResponse(QHttpServerResponse::StatusCode::Ok); });
  server_.route(QStringLiteral("/health"), QHttpServerRequest::Method::Get, [] {
    const nlohmann::ordered_json body = {{"status", "ok"}};
    return QHttpServerResponse(QByteArrayLiteral("application/json"), QByteArray::fromStdString(body.dump()));
  });
}

}  // namespace norvo::dev
