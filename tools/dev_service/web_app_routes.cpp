#include "web_app_routes.h"

#include <QHttpServer>
#include <QHttpServerResponse>

namespace {

QHttpServerResponse html(const char* body) {
  QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"), QByteArray(body));
  response.setHeader("Cache-Control", "no-store");
  return response;
}

// Says hello to the desktop client when it is inside one.
constexpr const char* kHello =
    "if (window.NorvoNative) {\n"
    "  window.NorvoNative.postMessage(JSON.stringify({ v: 1, kind: 'request', id: 'hello', method: 'app.hello' }));\n"
    "}\n";

QByteArray homePage() {
  return QByteArray(
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Norvo web app (dev)</title></head>\n"
             "<body style=\"font-family: sans-serif\">\n"
             "<h1>Norvo web app (dev)</h1>\n"
             "<p id=\"user\"></p>\n<p>Page: <span id=\"path\"></span></p>\n"
             "<script>\n"
             "var user = null;\n"
             "try { user = JSON.parse(localStorage.getItem('norvo_user') || 'null'); } catch (e) {}\n"
             "if (!localStorage.getItem('norvo_app_token')) {\n"
             "  location.replace('/login');\n"
             "} else {\n"
             "  document.getElementById('user').textContent =\n"
             "      'Signed in as ' + ((user && user.name) || '') + ' <' + ((user && user.email) || '') + '>';\n"
             "}\n"
             "document.getElementById('path').textContent = location.pathname + location.search;\n") +
         kHello + "</script>\n</body></html>\n";
}

constexpr const char* kLoginPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sign in - Norvo web app (dev)</title></head>\n"
    "<body style=\"font-family: sans-serif\">\n<h1>Sign in</h1>\n"
    "<p id=\"user\">Not signed in. The desktop client hands its session over on its own.</p>\n"
    "</body></html>\n";

// Stores the session from the query, then goes on to "redirect" (a path of
// this site only) without leaving the tokens in the address.
constexpr const char* kOAuthCallbackPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Signing in</title></head>\n<body>\n<script>\n"
    "var q = new URLSearchParams(location.search);\n"
    "var token = { access_token: q.get('access_token') || '', refresh_token: q.get('refresh_token') || '',\n"
    "  token_type: q.get('token_type') || 'Bearer',\n"
    "  access_token_expires_at: q.get('access_token_expires_at') || '',\n"
    "  refresh_token_expires_at: q.get('refresh_token_expires_at') || '' };\n"
    "if (q.has('user_id')) token.user_id = q.get('user_id');\n"
    "var user = { name: q.get('name') || '', email: q.get('email') || '',\n"
    "  onboardingCompleted: q.get('onboardingCompleted') !== 'false' };\n"
    "if (q.has('picture')) user.picture = q.get('picture');\n"
    "if (token.access_token) {\n"
    "  localStorage.setItem('norvo_app_token', JSON.stringify(token));\n"
    "  localStorage.setItem('norvo_user', JSON.stringify(user));\n"
    "}\n"
    "var to = q.get('redirect') || '/';\n"
    "if (to.charAt(0) !== '/' || to.charAt(1) === '/' || to.charAt(1) === '\\\\') to = '/';\n"
    "location.replace(to);\n"
    "</script>\n</body></html>\n";

}  // namespace

void registerWebAppRoutes(QHttpServer& server) {
  using Method = QHttpServerRequest::Method;
  server.route(QStringLiteral("/"), Method::Get, [] { return html(homePage().constData()); });
  server.route(QStringLiteral("/meetings/<arg>"), Method::Get,
               [](const QString&) { return html(homePage().constData()); });
  server.route(QStringLiteral("/login"), Method::Get, [] { return html(kLoginPage); });
  server.route(QStringLiteral("/oauth-callback"), Method::Get, [] { return html(kOAuthCallbackPage); });
}
