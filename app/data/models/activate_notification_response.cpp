/*
 * Converts the push activation answer between JSON and the struct; fromJson and toJson use the
 * same four keys, and toJson writes all four whether or not a field is set.
 */
#include "data/models/activate_notification_response.h"

#include "data/models/record_fields.h"

namespace norvo {

ActivateNotificationResponse ActivateNotificationResponse::fromJson(const Json& j) {
  requireObject(j, "ActivateNotificationResponse");
  // The brace order follows the member order: success, message, connectionId, status.
  return {optFlag(j, "success"), optText(j, "message"), optText(j, "connection_id"), optText(j, "status")};
}

Json ActivateNotificationResponse::toJson() const {
  Json j = Json::object();
  j["success"] = flagOrNull(success);
  j["message"] = textOrNull(message);
  j["connection_id"] = textOrNull(connectionId);
  j["status"] = textOrNull(status);
  return j;
}

}  // namespace norvo
