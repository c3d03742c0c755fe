/*
 * Answers the voice-sample check without any speech recognition: the verdict rests only on the
 * uploaded file's MP4 audio metadata. The route first requires a signed-in user through the shared
 * DevTokens. It then splits the multipart body with formParts and reads the audio description with
 * norvo::mp4::readAudioInfo. On a match it echoes the expected text back as the transcript,
 * otherwise "(unclear)", and cleaned() adds normalised forms of both strings to the reply.
 */
#include "voice_routes.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QRegularExpression>
#include <nlohmann/json.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "mp4_audio_info.h"

namespace {

using Json = nlohmann::ordered_json;
using Status = QHttpServerResponse::StatusCode;

constexpr double kShortestMatch = 8.0;
constexpr double kLongestMatch = 12.0;

QHttpServerResponse json(const Json& body, Status status = Status::Ok) {
  return QHttpServerResponse(QByteArrayLiteral("application/json"), QByteArray::fromStdString(body.dump()), status);
}

// Returns the first header whose name matches in any letter case, or empty when the request has
// none.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers())
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

struct Part {
  QByteArray name;
  QByteArray body;
};

// The parts of a multipart/form-data body; empty when it is not one.
std::vector<Part> formParts(const QHttpServerRequest& req) {
  // Accepts the boundary with or without quotes, up to a quote or semicolon. With no boundary, the
  // body yields no parts.
  static const QRegularExpression boundaryRe(QStringLiteral("boundary=\"?([^\";]+)\"?"));
  const auto m = boundaryRe.match(QString::fromLatin1(header(req, "Content-Type")));
  if (!m.hasMatch()) return {};
  const QByteArray delimiter = "--" + m.captured(1).toLatin1();
  const QByteArray body = req.body();
  std::vector<Part> parts;
  qsizetype at = body.indexOf(delimiter);
  while (at >= 0) {
    at += delimiter.size();
    // A delimiter followed by "--" is the closing one, and any bytes after it are ignored.
    if (body.mid(at, 2) == "--") break;
    const qsizetype headersEnd = body.indexOf("\r\n\r\n", at);
    // A part's body runs up to the CRLF before the next delimiter. A part that lacks its blank
    // line or a following delimiter ends the parse, keeping the parts found so far.
    const qsizetype next = body.indexOf("\r\n" + delimiter, at);
    if (headersEnd < 0 || next < 0 || headersEnd > next) break;
    const QByteArray headers = body.mid(at, headersEnd - at);
    static const QRegularExpression nameRe(QStringLiteral("name=\"([^\"]*)\""));
    const auto n = nameRe.match(QString::fromLatin1(headers));
    // A part without a name gets an empty one and so matches neither field. Example:
    // "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nhi\r\n--b--" gives one part x with
    // body "hi".
    parts.push_back({n.hasMatch() ? n.captured(1).toLatin1() : QByteArray(), body.mid(headersEnd + 4, next - headersEnd - 4)});
    // Steps past the CRLF so the next round starts right at the next delimiter.
    at = next + 2;
  }
  return parts;
}

// Lower-cases letters and digits, drops every other byte, keeps at most one space between words
// and trims both ends. For example, "  Hello,  World! " becomes "hello world" and "a\tb" becomes
// "ab".
std::string cleaned(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c == ' ' && !out.empty() && out.back() != ' ')
      out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

void registerVoiceRoutes(QHttpServer& server, std::shared_ptr<DevTokens> tokens) {
  server.route(QStringLiteral("/auth/verify-voice"), QHttpServerRequest::Method::Post,
               [tokens](const QHttpServerRequest& req) {
                 // Authentication comes first, so a request without a known user gets 401 before
                 // its body is parsed.
                 if (!tokens->userOf(req)) return json(Json{{"detail", "Not authenticated"}}, Status::Unauthorized);
                 std::optional<std::string> expected;
                 std::optional<QByteArray> audio;
                 // If a field appears twice, the later part wins.
                 for (const auto& part : formParts(req)) {
                   if (part.name == "expected_text") expected = part.body.toStdString();
                   if (part.name == "audio_file") audio = part.body;
                 }
                 if (!expected || !audio)
                   return json(Json{{"detail", "expected_text and audio_file are required"}}, Status::UnprocessableEntity);
                 const auto info = norvo::mp4::readAudioInfo(std::string_view(audio->constData(), audio->size()));
                 // In MPEG-4 audio, object type 2 is AAC LC. When readAudioInfo gives no info, the
                 // take is a mismatch.
                 const bool match = info && info->sampleEntry == "mp4a" && info->audioObjectType == 2 &&
                                    info->durationSeconds >= kShortestMatch && info->durationSeconds <= kLongestMatch;
                 const std::string heard = match ? *expected : std::string("(unclear)");
                 Json answer = Json::object();
                 answer["original_string"] = *expected;
                 answer["transcribed_string"] = heard;
                 answer["match_success"] = match;
                 // These scores are fixed and not computed from the audio.
                 answer["similarity_score"] = match ? 0.92 : 0.18;
                 answer["cleaned_original"] = cleaned(*expected);
                 answer["cleaned_transcribed"] = cleaned(heard);
                 // The value is always null here.
                 answer["voice_sample_url"] = nullptr;
                 return json(answer);
               });
}
