/*
 * Sends each auth call as a POST to its backend path through the shared ApiClient. Login,
 * registration and both code checks decode into typed responses, while resend, forgot and reset
 * hand back the raw JSON body. Failures arrive as ApiResult from the client, and a decoder's throw
 * becomes UnknownException inside ApiClient::decode.
 */
#include "network_core/auth_repository.h"

namespace norvo {

namespace {
template <typename T>
Decoder<T> objectDecoder() {
  // A fresh decoder is built on each call; it calls the type's fromJson on the whole body.
  return [](const Json& j) { return T::fromJson(j); };  // fromJson refuses a non-object
}
}  // namespace

QCoro::Task<ApiResult<LoginResponse>> AuthRepositoryImpl::login(Json body) {
  auto task = client_->post<LoginResponse>("authentication/login", std::move(body), objectDecoder<LoginResponse>());
  co_return co_await std::move(task);
}

QCoro::Task<ApiResult<RegisterResponse>> AuthRepositoryImpl::register_(Json body) {
  auto task =
      client_->post<RegisterResponse>("authentication/register", std::move(body), objectDecoder<RegisterResponse>());
  co_return co_await std::move(task);
}

// Code verification decodes into the same LoginResponse type as login.
QCoro::Task<ApiResult<LoginResponse>> AuthRepositoryImpl::verifyOtp(Json body) {
  auto task =
      client_->post<LoginResponse>("authentication/verify-otp", std::move(body), objectDecoder<LoginResponse>());
  co_return co_await std::move(task);
}

QCoro::Task<ApiResult<VerifyForgotPasswordOtpResponse>> AuthRepositoryImpl::verifyForgotPasswordOtp(Json body) {
  auto task = client_->post<VerifyForgotPasswordOtpResponse>("authentication/verify-forgot-password-otp",
                                                             std::move(body),
                                                             objectDecoder<VerifyForgotPasswordOtpResponse>());
  co_return co_await std::move(task);
}

QCoro::Task<ApiResult<Json>> AuthRepositoryImpl::resendOtp(Json body) {
  // No decoder here: Success carries the body exactly as decoded.
  auto task = client_->post("authentication/resend-otp", std::move(body));
  co_return co_await std::move(task);
}

QCoro::Task<ApiResult<Json>> AuthRepositoryImpl::forgotPassword(Json body) {
  auto task = client_->post("authentication/forgot-password", std::move(body));
  co_return co_await std::move(task);
}

QCoro::Task<ApiResult<Json>> AuthRepositoryImpl::resetPassword(Json body) {
  auto task = client_->post("authentication/reset-password", std::move(body));
  co_return co_await std::move(task);
}

}  // namespace norvo
