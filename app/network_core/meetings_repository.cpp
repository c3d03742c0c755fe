/*
 * Fetches the upcoming and ongoing meeting lists through the typed ApiClient. Each body is decoded
 * with a local decoder, and a failed ApiResult is turned into a thrown exception, so callers get
 * plain values.
 */
#include "network_core/meetings_repository.h"

#include "data/models/json_fields.h"

namespace norvo {

QCoro::Task<Meetings> MeetingsRepositoryImpl::fetchUpcomingMeetings(int limit, int page) {
  Decoder<Meetings> decoder = [](const Json& j) { return Meetings::fromJson(j); };
  auto task = client_->get<Meetings>("/meetings/upcoming", decoder,
                                     {{"page", std::to_string(page)}, {"limit", std::to_string(limit)}});
  ApiResult<Meetings> result = co_await std::move(task);
  if (!result.isSuccess()) result.exception().rethrow();
  co_return std::move(result.data());
}

QCoro::Task<std::vector<CalendarMeetingDo>> MeetingsRepositoryImpl::fetchOngoingMeetings() {
  Decoder<std::vector<CalendarMeetingDo>> decoder = [](const Json& j) {
    requireObject(j, "ongoing meetings");
    std::vector<CalendarMeetingDo> out;
    auto it = j.find("meetings");
    // A missing or null "meetings" field gives an empty list; any other value that is not an array
    // is a decode error.
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) throw DecodeError("\"meetings\": expected a list");
    for (const auto& e : *it) out.push_back(CalendarMeetingDo::fromJson(e));
    return out;
  };
  auto task = client_->get<std::vector<CalendarMeetingDo>>("/meetings/ongoing", decoder);
  ApiResult<std::vector<CalendarMeetingDo>> result = co_await std::move(task);
  if (!result.isSuccess()) result.exception().rethrow();
  co_return std::move(result.data());
}

}  // namespace norvo
