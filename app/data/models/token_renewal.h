#pragma once
// What came of renewing an access token the service refused.

namespace norvo {

enum class TokenRenewal {
  // A token other than the refused one is stored now: connect with it.
  renewed,
  // The service refused the renewal too: the session has expired (its
  // dialog was asked for by the refresh itself).
  refused,
  // No answer (offline, a time-out, signed out meanwhile): nothing is known;
  // the next refusal may try again.
  failed,
};

}  // namespace norvo
