/*
 * Decodes and re-encodes the service's verdict on one voice-sample take. Every field is optional
 * and is written as null when absent, and the snake_case keys are written back exactly as they
 * were read.
 */
#include "data/models/verify_voice_response.h"

#include "data/models/record_fields.h"

namespace norvo {

VerifyVoiceResponse VerifyVoiceResponse::fromJson(const Json& j) {
  requireObject(j, "VerifyVoiceResponse");
  VerifyVoiceResponse r;
  r.originalString = optText(j, "original_string");
  r.transcribedString = optText(j, "transcribed_string");
  // An absent match_success stays unset rather than false, so a missing verdict can be told apart
  // from a failed one.
  r.matchSuccess = optFlag(j, "match_success");
  // Any number: a score written as a whole number (1, 0) must not turn a
  // matched take into a failed answer.
  r.similarityScore = optNumber(j, "similarity_score");
  r.cleanedOriginal = optText(j, "cleaned_original");
  r.cleanedTranscribed = optText(j, "cleaned_transcribed");
  r.voiceSampleUrl = optText(j, "voice_sample_url");
  return r;
}

Json VerifyVoiceResponse::toJson() const {
  Json j = Json::object();
  j["original_string"] = textOrNull(originalString);
  j["transcribed_string"] = textOrNull(transcribedString);
  j["match_success"] = flagOrNull(matchSuccess);
  // The score is written as a double whatever form it arrived in, so a received 1 goes back out as
  // a floating-point number.
  j["similarity_score"] = similarityScore ? Json(*similarityScore) : Json(nullptr);
  j["cleaned_original"] = textOrNull(cleanedOriginal);
  j["cleaned_transcribed"] = textOrNull(cleanedTranscribed);
  j["voice_sample_url"] = textOrNull(voiceSampleUrl);
  return j;
}

}  // namespace norvo
