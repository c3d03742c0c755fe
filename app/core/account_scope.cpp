#include "core/account_scope.h"

#include <atomic>
#include <exception>

#include "core/app_model.h"

namespace norvo {

namespace {
std::atomic<uint64_t>& generationSlot() {
  static std::atomic<uint64_t> generation{1};
  return generation;
}
}  // namespace

std::string AccountScope::currentAccount() {
  try {
    if (auto user = AppModel::getUser()) {
      if (user->uid && !user->uid->empty()) return "uid:" + *user->uid;
      if (user->email && !user->email->empty()) return "email:" + *user->email;
    }
    // Ahead of the token's user id: a refresh that fills that in later does
    // not make the session someone else.
    if (auto session = AppModel::getSessionAccountId()) return "session:" + *session;
    if (auto token = AppModel::getAppToken(); token && token->userId && !token->userId->empty())
      return "uid:" + *token->userId;
  } catch (const std::exception&) {
    // No store (yet): no one can be shown to be signed in.
  }
  return {};
}

uint64_t AccountScope::currentGeneration() { return generationSlot().load(); }

AccountScope AccountScope::current() { return AccountScope{currentAccount(), currentGeneration()}; }

void AccountScope::advance() { generationSlot().fetch_add(1); }

}  // namespace norvo
