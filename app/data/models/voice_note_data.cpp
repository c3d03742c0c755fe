/*
 * Formats display times in a fixed English (United States) locale and keeps a session's id, title,
 * display time and creation time as JSON. fromJson parses createdAt with parseIso and converts it
 * to local time. It also keeps the fourth to sixth fraction digits in createdAtMicros so that
 * toJson can write them back.
 */
#include "data/models/voice_note_data.h"

#include <QLocale>
#include <QRegularExpression>

#include "data/models/json_fields.h"
#include "support/clock.h"

namespace norvo {

std::string formatLocalTime(const QDateTime& time) {
  // The app's one locale is English (United States), whatever the system's.
  static const QLocale locale(QLocale::English, QLocale::UnitedStates);
  // The time is converted to local first, so a UTC input still shows the local clock time.
  return locale.toString(time.toLocalTime(), QStringLiteral("dd MMM yyyy, hh:mm AP")).toStdString();
}

std::string getCurrentLocalTime() { return formatLocalTime(appClock().nowLocal()); }

// The text and createdAt each read the app clock separately.
VoiceNoteData::VoiceNoteData() : localTime(getCurrentLocalTime()), createdAt(appClock().nowLocal()) {}

Json VoiceNoteData::toJson() const {
  Json j = Json::object();
  j["id"] = textOrNull(sessionId);
  j["title"] = textOrNull(title);
  j["localTime"] = textOrNull(localTime);
  j["createdAt"] = createdAt ? Json(isoLocal(*createdAt, createdAtMicros)) : Json(nullptr);
  return j;
}

VoiceNoteData VoiceNoteData::fromJson(const Json& j) {
  requireObject(j, "VoiceNoteData");
  VoiceNoteData n;
  n.sessionId = optText(j, "id");
  n.localTime = optText(j, "localTime");
  n.title = optText(j, "title");
  // The constructor filled createdAt with the current time. Resetting it makes a record without
  // createdAt decode as absent instead of as the decode moment.
  n.createdAt.reset();
  n.createdAtMicros = 0;
  if (auto text = optText(j, "createdAt")) {
    QDateTime t = parseIso(*text);
    if (!t.isValid()) throw DecodeError("\"createdAt\": not an ISO-8601 time");
    n.createdAt = t.toLocalTime();
    static const QRegularExpression fraction(QStringLiteral(R"([.,](\d{4,6}))"));
    const auto m = fraction.match(QString::fromStdString(*text));
    // Example: ".123456" captures "123456", and mid(3) gives 456 micros. ".1234" leaves "4", which
    // is padded to "400". A three-digit fraction does not match, so the micros stay 0.
    if (m.hasMatch()) n.createdAtMicros = m.captured(1).mid(3).leftJustified(3, '0').toInt();
  }
  return n;
}

// The id is left as it is, so this note keeps its own session while taking the other note's
// details.
void VoiceNoteData::clone(const VoiceNoteData& other) {
  title = other.title;
  localTime = other.localTime;
  createdAt = other.createdAt;
  createdAtMicros = other.createdAtMicros;
}

}  // namespace norvo
