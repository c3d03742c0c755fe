#pragma once
// What came of renewing an access token the service refused.

namespace norvo {

enum class TokenRenewal {
  // The refresh stored a token other than the refused one: connect with it.
  renewed,
  // A token other than the refused one was stored already, before this
  // renewal (another renewal or a sign-in came first): connect with it. This
  // renewal brought no token of its own.
  alreadyStored,
  // The service refused the renewal too: the session has expired (its
  // dialog was asked for by the refresh itself).
  refused,
  // No answer (offline, a time-out, signed out meanwhile): nothing is known;
  // the next refusal may try again.
  failed,
};

}  // namespace norvo
