/*
 * Declares the meeting repository interface and its ApiClient-backed implementation. The
 * implementation holds the client by shared pointer, so the client lives at least as long as the
 * repository.
 */
#pragma once
// The tray's meeting lists. Failures are thrown as the call's ApiException.

#include <QCoroTask>
#include <memory>
#include <vector>

#include "data/models/meetings.h"
#include "network_core/api_client.h"

namespace norvo {

class MeetingsRepository {
 public:
  virtual ~MeetingsRepository() = default;
  // limit and page are passed straight through as query parameters of the request.
  virtual QCoro::Task<Meetings> fetchUpcomingMeetings(int limit, int page) = 0;
  virtual QCoro::Task<std::vector<CalendarMeetingDo>> fetchOngoingMeetings() = 0;
};

class MeetingsRepositoryImpl final : public MeetingsRepository {
 public:
  explicit MeetingsRepositoryImpl(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}
  QCoro::Task<Meetings> fetchUpcomingMeetings(int limit, int page) override;
  QCoro::Task<std::vector<CalendarMeetingDo>> fetchOngoingMeetings() override;

 private:
  std::shared_ptr<ApiClient> client_;
};

}  // namespace norvo
