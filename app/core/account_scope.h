#pragma once
// Who an answer was asked for, and when. A logout wipe, a sign-in or an
// account switch empties what the process keeps for the signed-in user, while
// requests of the former account may still be on the wire or being decoded.
// Whatever such an answer would write into (the response cache, lists shown
// in the panels) is tied to the account and the wipe generation it was asked
// in, taken when the request is made, and checked again when the answer is
// about to be kept or used: an answer that no longer belongs is dropped.

#include <cstdint>
#include <string>

namespace norvo {

struct AccountScope {
  // The signed-in account's id (its uid, else its e-mail, else the token's
  // user id); empty when no one is signed in or the account names no id.
  std::string account;
  // Advanced by every wipe and sign-in; only ever grows within a process.
  uint64_t generation = 0;

  // The account signed in now, and the generation now.
  static AccountScope current();
  static std::string currentAccount();
  static uint64_t currentGeneration();
  // A wipe or a sign-in begins: every answer asked for before it belongs to
  // the past.
  static void advance();

  // Still the account signed in now (an answer may be shown). A request
  // asked for by no known account (signed out: a sign-in, a reset) carried
  // no one's credentials, so its answer is no one's data; one that names an
  // account belongs to that account only. A token refresh that fills in the
  // user id therefore does not disown the request it repeats.
  bool sameAccount() const { return account.empty() || account == currentAccount(); }
  // Exactly the account signed in now, and no wipe or sign-in since (an
  // answer may be kept).
  bool isCurrent() const { return generation == currentGeneration() && account == currentAccount(); }

  bool operator==(const AccountScope&) const = default;
};

}  // namespace norvo
