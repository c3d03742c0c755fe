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
  // The signed-in account's id: its uid, else its e-mail, else the id its
  // session was given at a sign-in that named neither, else the token's user
  // id. Empty only when no one is signed in.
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
  // asked for while no one was signed in (a sign-in, a reset) carried no
  // one's credentials, so its answer is no one's data; one of a signed-in
  // account (every signed-in account has an id, see `account`) belongs to
  // that account only. A token refresh that fills in the user id therefore
  // does not disown the request it repeats: the id asked for stays the
  // account's id for the whole session.
  bool sameAccount() const { return account.empty() || account == currentAccount(); }
  // Exactly the account signed in now, and no wipe or sign-in since (an
  // answer may be kept).
  bool isCurrent() const { return generation == currentGeneration() && account == currentAccount(); }

  bool operator==(const AccountScope&) const = default;
};

}  // namespace norvo
