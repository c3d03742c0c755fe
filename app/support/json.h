#pragma once
// JSON on the wire and on disk keeps key order: everything uses ordered_json.
// Also the ISO-8601 forms the app writes.

#include <QDateTime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace norvo {

using Json = nlohmann::ordered_json;

// Parses text as JSON; nullopt when it is not valid JSON.
std::optional<Json> parseJson(const std::string& text);

// "2024-03-05T14:07:09.123" (local time, no zone) — three fraction digits, six
// when the time carries non-zero microseconds.
std::string isoLocal(const QDateTime& time, int microsExtra = 0);
// "2024-03-05T13:07:09.123Z" — the same rule, in UTC.
std::string isoUtc(const QDateTime& time, int microsExtra = 0);
// Parses ISO-8601 with or without a zone; text without a zone is local time
// unless `assumeUtc`. Invalid when it cannot be read.
QDateTime parseIso(const std::string& text, bool assumeUtc = false);

}  // namespace norvo
