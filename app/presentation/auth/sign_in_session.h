#pragma once
// What every way of signing in shares: turning the service's sign-in reply
// into a signed-in user, and the base of the sign-in screens' state holders.

#include <QCoroTask>
#include <QString>
#include <memory>

#include "data/models/auth_responses.h"
#include "network_core/auth_repository.h"
#include "support/state_holder.h"

namespace norvo {

// Stores the token record (keeping the stored "default_bot_name", which the
// sign-in reply does not carry) and the user record, which turns the
// signed-in flag on. Every way of signing in comes here: while a logout
// runs, it waits for the logout's end before it stores anything.
QCoro::Task<> persistLoginResponse(LoginResponse response);

// After the reply is stored: the previous user's cached answers and pending
// uploads are emptied, both awaited, and the user details are requested in
// the background (they bring the service's default bot name).
QCoro::Task<> onLoginSuccess();

// The repository the screens use: the app's, from the service locator;
// nullptr while none is registered.
std::shared_ptr<AuthRepository> appAuthRepository();

// A sign-in screen's state holder. Its requests outlive nothing: a request
// that ends after the holder is gone or closed emits nothing.
template <typename S>
class AuthStateHolder : public StateHolder<S> {
 public:
  explicit AuthStateHolder(S initial, std::shared_ptr<AuthRepository> repository)
      : StateHolder<S>(std::move(initial)),
        repository_(repository ? std::move(repository) : appAuthRepository()) {}
  ~AuthStateHolder() override { *alive_ = false; }

 protected:
  // Held across a co_await; `live(guard)` is false once the holder is gone.
  std::shared_ptr<bool> guard() const { return alive_; }
  bool live(const std::shared_ptr<bool>& guard) const { return *guard && !this->isClosed(); }
  // A screen built before the app's services were registered finds them at
  // its first request; with none at all the request throws.
  AuthRepository& repository() {
    if (!repository_) repository_ = appAuthRepository();
    if (!repository_) throw std::logic_error("no authentication service registered");
    return *repository_;
  }

 private:
  std::shared_ptr<AuthRepository> repository_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvo
