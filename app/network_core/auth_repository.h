/*
 * Declares the auth interface, its ApiClient-backed implementation and an empty pair of
 * app-repository types. Callers can hold AuthRepository, while AuthRepositoryImpl only forwards
 * each call to the client it was given.
 */
#pragma once
// Sign-in, registration, one-time-code and password calls. Results are
// handed back unchanged; nothing is thrown.

#include <QCoroTask>
#include <memory>

#include "data/models/auth_responses.h"
#include "network_core/api_client.h"

namespace norvo {

class AuthRepository {
 public:
  virtual ~AuthRepository() = default;
  virtual QCoro::Task<ApiResult<LoginResponse>> login(Json body) = 0;
  // The trailing underscore is needed because register is a C++ keyword.
  virtual QCoro::Task<ApiResult<RegisterResponse>> register_(Json body) = 0;
  virtual QCoro::Task<ApiResult<LoginResponse>> verifyOtp(Json body) = 0;
  virtual QCoro::Task<ApiResult<VerifyForgotPasswordOtpResponse>> verifyForgotPasswordOtp(Json body) = 0;
  virtual QCoro::Task<ApiResult<Json>> resendOtp(Json body) = 0;
  virtual QCoro::Task<ApiResult<Json>> forgotPassword(Json body) = 0;
  virtual QCoro::Task<ApiResult<Json>> resetPassword(Json body) = 0;
};

class AuthRepositoryImpl final : public AuthRepository {
 public:
  // The client must be non-null; every method uses client_ without a check.
  explicit AuthRepositoryImpl(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}
  QCoro::Task<ApiResult<LoginResponse>> login(Json body) override;
  QCoro::Task<ApiResult<RegisterResponse>> register_(Json body) override;
  QCoro::Task<ApiResult<LoginResponse>> verifyOtp(Json body) override;
  QCoro::Task<ApiResult<VerifyForgotPasswordOtpResponse>> verifyForgotPasswordOtp(Json body) override;
  QCoro::Task<ApiResult<Json>> resendOtp(Json body) override;
  QCoro::Task<ApiResult<Json>> forgotPassword(Json body) override;
  QCoro::Task<ApiResult<Json>> resetPassword(Json body) override;

 private:
  std::shared_ptr<ApiClient> client_;
};

// Registered for completeness; it offers no operations.
class AppRepositories {
 public:
  // Has only its virtual destructor, so the implementation below adds nothing.
  virtual ~AppRepositories() = default;
};
class AppRepositoryImpl final : public AppRepositories {};

}  // namespace norvo
