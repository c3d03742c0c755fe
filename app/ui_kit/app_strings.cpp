/*
 * Builds the recording-disclosure texts by splicing the given app name or names into fixed
 * sentences, with no escaping or formatting of their own.
 */
#include "ui_kit/app_strings.h"

namespace norvo {

// For 12 it gives "12s"; a negative count keeps its minus sign.
std::string AppStrings::disclosure_pill_seconds(int64_t n) { return std::to_string(n) + "s"; }

std::string AppStrings::disclosure_critical_body(const std::string& apps) {
  return "We couldn't re-mute you — you are LIVE in " + apps + ". Mute yourself now.";
}

std::string AppStrings::disclosure_repaired_body(const std::string& apps) {
  return "Norvo had unmuted you in " + apps + " for a recording notice and has now muted you again.";
}

// The app name appears twice, once as the subject and once in the calls it names.
std::string AppStrings::disclosure_blocked_unsupported_app(const std::string& app) {
  return app + " does not accept Norvo Microphone, so the recording notice cannot be played to participants in " +
         app + " calls. Recording is not started.";
}

}  // namespace norvo
