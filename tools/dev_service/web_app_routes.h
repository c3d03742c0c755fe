#pragma once
// A small stand-in for the web app at the web-app endpoint: "/" (and
// "/meetings/<id>") shows the signed-in user it was handed through local
// storage, or goes to "/login" without one; "/oauth-callback" takes the
// session from its query the way the real web app does.

class QHttpServer;

void registerWebAppRoutes(QHttpServer& server);
