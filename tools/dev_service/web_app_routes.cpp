/*
 * Serves a small web app as static HTML with inline script: a home page that needs a stored
 * session, a sign-in placeholder, and an OAuth callback page that stores a session in local
 * storage. The home page's script trades JSON envelopes ({v, kind, id, method, payload}) with
 * window.NorvoNative when that exists. It renders the responses and events handed to
 * window.__norvoBridge._receive. The callback writes norvo_app_token and norvo_user, the keys the
 * home page reads, so "/" shows a user only after they have been written. Every page is sent with
 * Cache-Control: no-store.
 */
#include "web_app_routes.h"

#include <QHttpServer>
#include <QHttpServerResponse>

namespace {

// Sends a page as UTF-8 HTML; no-store makes each visit fetch the page afresh.
QHttpServerResponse html(const char* body) {
  QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"), QByteArray(body));
  response.setHeader("Cache-Control", "no-store");
  return response;
}

// The recording controls: what a person (or a test) drives the desktop
// client with, through the same protocol the real web app speaks. Every
// envelope in and out but the level events (shown by the meter) is listed;
// outside text goes in as text only.
constexpr const char* kControls = R"HTML(
<h2>Recording</h2>
<p>State: <b id="recState">idle</b> &middot; Session: <span id="recSession"></span>
 &middot; Level: <span style="display: inline-block; width: 8em; height: 0.7em; background: #ddd; overflow: hidden">
<span id="level" style="display: block; height: 100%; background: #3a3; transform-origin: left; transform: scaleX(0); will-change: transform"></span></span></p>
<p><input id="title" placeholder="Title (optional)">
<button id="start">Start</button> <button id="pause">Pause</button> <button id="resume">Resume</button>
<button id="stop">Stop</button> <button id="discard">Discard</button></p>
<p id="error" style="color: #b00"></p>
<h2>Live transcript</h2>
<div id="transcript"></div>
<h2>Pending uploads</h2>
<p id="online"></p>
<ul id="uploads"></ul>
<h2>Settings</h2>
<label><input type="checkbox" id="disclosure"> Announce recordings (recording disclosure)</label>
<h2>Envelopes</h2>
<ol id="envelopes" style="font-family: monospace; font-size: 12px"></ol>
)HTML";

// Must run after the controls and the logout button are in the page, because it looks them up by
// id at once. Requests get ids "page-1", "page-2", and so on. The list keeps only the last 200
// entries, but li.value keeps the running count, so entry 201 still shows as 201. Responses set
// the error line (blank when none) and refresh views by method prefix. Levels are clamped to 0..1,
// with non-numbers as 0, and the highest is kept in __norvoLevelPeak. __norvoEvents counts each
// "kind method" pair received.
constexpr const char* kBridgeScript = R"JS(
var counts = {};
window.__norvoEvents = counts;
var nextId = 0;
function el(id) { return document.getElementById(id); }
// Only the latest envelopes stay listed: a recording sends several a second.
var kMaxEnvelopes = 200;
var envelopeCount = 0;
function logEnvelope(way, text) {
  var list = el('envelopes');
  var li = document.createElement('li');
  li.value = ++envelopeCount;
  li.textContent = way + ' ' + text;
  list.appendChild(li);
  while (list.childElementCount > kMaxEnvelopes) list.removeChild(list.firstElementChild);
}
function send(method, payload) {
  var text = JSON.stringify({ v: 1, kind: 'request', id: 'page-' + (++nextId), method: method, payload: payload || {} });
  logEnvelope('\u2192', text);
  if (window.NorvoNative) window.NorvoNative.postMessage(text);
}
function showState(s) {
  if (!s) return;
  el('recState').textContent = s.phase;
  el('recSession').textContent = s.sessionId || '';
  if (s.phase !== 'recording') el('level').style.transform = 'scaleX(0)';
}
function showUploads(u) {
  el('online').textContent = u.isOnline ? 'Online' : 'Offline';
  var list = el('uploads');
  list.textContent = '';
  (u.sessions || []).forEach(function (c) {
    var li = document.createElement('li');
    li.textContent = (c.title || 'Untitled') + ' \u2014 ' + c.status + ', ' + c.uploadedChunks + '/' + c.totalChunks +
        ' chunks, ' + c.elapsedSeconds + ' s ';
    var cancel = document.createElement('button');
    cancel.textContent = 'Cancel';
    cancel.onclick = function () { send('uploads.cancel', { sessionId: c.sessionId }); };
    li.appendChild(cancel);
    list.appendChild(li);
  });
}
function showTranscript(t) {
  var box = el('transcript');
  if (t.replace) box.textContent = '';
  (t.lines || []).forEach(function (line) {
    var p = document.createElement('p');
    p.className = 'line';
    p.textContent = (line.speaker != null ? '[' + line.speaker + '] ' : '') + (line.text || '');
    box.appendChild(p);
  });
}
window.__norvoBridge = {
  _receive: function (text) {
    var env = JSON.parse(text);
    // Levels come ten times a second and show in the meter; listing each one
    // would relay the whole list out that often.
    if (env.method !== 'recording.level') logEnvelope('\u2190', text);
    counts[env.kind + ' ' + env.method] = (counts[env.kind + ' ' + env.method] || 0) + 1;
    if (env.kind === 'response') {
      el('error').textContent = env.error || '';
      if (env.method.indexOf('recording.') === 0) showState(env.payload);
      if (env.method.indexOf('uploads.') === 0 && env.payload) showUploads(env.payload);
      if (env.method.indexOf('settings.') === 0 && env.payload) el('disclosure').checked = env.payload.recordingDisclosure;
      return;
    }
    var p = env.payload || {};
    switch (env.method) {
      case 'recording.state': showState(p); break;
      case 'recording.level':
        // The bar moves by its transform alone, on its own layer: no layout,
        // no repaint. A number rewritten ten times a second would be
        // unreadable and cost a text layout each time; tests read the peak.
        var level = Math.max(0, Math.min(1, Number(p.level) || 0));
        el('level').style.transform = 'scaleX(' + level + ')';
        window.__norvoLevelPeak = Math.max(window.__norvoLevelPeak || 0, level);
        break;
      case 'recording.transcript': showTranscript(p); break;
      case 'uploads.state': showUploads(p); break;
      case 'settings.state': el('disclosure').checked = p.recordingDisclosure; break;
    }
  }
};
el('start').onclick = function () {
  var title = el('title').value.trim();
  send('recording.start', title ? { title: title } : {});
};
el('pause').onclick = function () { send('recording.pause'); };
el('resume').onclick = function () { send('recording.resume'); };
el('stop').onclick = function () { send('recording.stop'); };
el('discard').onclick = function () { send('recording.discard'); };
el('logout').onclick = function () { send('auth.logout'); };
el('disclosure').onchange = function () { send('settings.set', { recordingDisclosure: el('disclosure').checked }); };
)JS";

// Says hello to the desktop client when it is inside one.
constexpr const char* kHello =
    "if (window.NorvoNative) {\n"
    "  window.NorvoNative.postMessage(JSON.stringify({ v: 1, kind: 'request', id: 'hello', method: 'app.hello' }));\n"
    "}\n";

// Built afresh on each request: a header with the user and logout button, the controls, then a
// single script. A missing norvo_app_token sends the page to /login, and unreadable norvo_user
// JSON falls back to null, so name and email show empty. kBridgeScript comes before kHello, so
// __norvoBridge already exists when app.hello is posted and its reply arrives.
QByteArray homePage() {
  return QByteArray(
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Norvo web app (dev)</title></head>\n"
             "<body style=\"font-family: sans-serif\">\n"
             "<h1>Norvo web app (dev)</h1>\n"
             "<p><span id=\"user\"></span> <button id=\"logout\">Log out</button></p>\n<p>Page: <span id=\"path\"></span></p>\n") +
         kControls +
         "<script>\n"
         "var user = null;\n"
         "try { user = JSON.parse(localStorage.getItem('norvo_user') || 'null'); } catch (e) {}\n"
         "if (!localStorage.getItem('norvo_app_token')) {\n"
         "  location.replace('/login');\n"
         "} else {\n"
         "  document.getElementById('user').textContent =\n"
         "      'Signed in as ' + ((user && user.name) || '') + ' <' + ((user && user.email) || '') + '>';\n"
         "}\n"
         "document.getElementById('path').textContent = location.pathname + location.search;\n" +
         kBridgeScript + kHello + "</script>\n</body></html>\n";
}

// This page is static and has no form, so it never stores a session by itself.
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
  // homePage() returns a temporary that stays alive until html has built its response from the
  // bytes.
  server.route(QStringLiteral("/"), Method::Get, [] { return html(homePage().constData()); });
  // Any single segment after /meetings/ gets the same page. The segment is unused here, and the
  // page's script shows it through location.pathname.
  server.route(QStringLiteral("/meetings/<arg>"), Method::Get,
               [](const QString&) { return html(homePage().constData()); });
  server.route(QStringLiteral("/login"), Method::Get, [] { return html(kLoginPage); });
  // The callback stores a session only when access_token is non-empty, and onboardingCompleted is
  // true unless the query says exactly 'false'. A redirect that does not start with a single '/',
  // such as "//host/x" or "/\host", falls back to "/". location.replace also keeps the callback
  // address and its tokens out of the history.
  server.route(QStringLiteral("/oauth-callback"), Method::Get, [] { return html(kOAuthCallbackPage); });
}
