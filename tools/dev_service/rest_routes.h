#pragma once
// The REST API of the backend as the client calls it: sign-in, registration,
// one-time codes and passwords, token refresh with rotating refresh tokens,
// the user and their preferences, meetings, shared meetings, push
// registration, the two providers' authorization pages (which consent at
// once), and the OAuth callbacks that send the browser on to the client's
// loopback address.
//
// Development accounts: "dev@norvo.local" / "password" exists from the
// start; every one-time code is "123456".

#include <QString>
#include <QtGlobal>
#include <memory>

#include "dev_tokens.h"

class QHttpServer;

inline constexpr const char* kDevAccount = "dev@norvo.local";
// An account (password "password") whose sign-in, registration and reset
// answers carry a field of the wrong type, so clients can try how they meet
// a reply they cannot read.
inline constexpr const char* kMalformedRepliesAccount = "malformed@norvo.local";
// The one-time code every sign-up and password reset accepts.
inline constexpr const char* kDevOneTimeCode = "123456";

// Where the accounts and issued tokens are kept between runs: `file` is read
// at start (unless `forget`) and written after every change; empty keeps
// nothing.
struct RestRoutesStore {
  QString file;
  bool forget = false;
};

// Seeded answers that try how a client meets unusual data.
struct RestRoutesSeed {
  // When above 0, every meeting in /meetings/upcoming has a title of this
  // many bytes (mixed one- to four-byte characters, cut whole).
  qint64 meetingTitleBytes = 0;
};

// `tokens` is shared with the other authorised routes; none: a registry of
// their own.
void registerRestRoutes(QHttpServer& server, std::shared_ptr<DevTokens> tokens = nullptr, RestRoutesStore store = {},
                        RestRoutesSeed seed = {});
