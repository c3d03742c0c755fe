#pragma once
// JSON on the wire and on disk keeps key order: everything uses ordered_json.
// Also the ISO-8601 forms the app writes.

#include <QDateTime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

using Json = nlohmann::ordered_json;

// Deepest nesting of objects and arrays a document may have. Nothing the
// app reads comes near it; a deeper one is an attack on the stack (copying,
// comparing and writing a value recurse once per level).
inline constexpr int kMaxJsonDepth = 128;

// Parses text as JSON; nullopt when it is not valid JSON or nests deeper
// than kMaxJsonDepth. The one reader for everything from outside (messages,
// answers, stored files): the depth is checked in one pass before anything
// is built, so a deep document costs linear time and no recursion.
std::optional<Json> parseJson(std::string_view text);

// Whether the objects and arrays of `text` nest at most `maxDepth` deep
// (brackets inside strings do not count). Does not check the rest.
bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

// Whether `json` written as text takes at most about `maxBytes` bytes: its
// strings and keys are counted by their bytes (escapes not counted), other
// values by a bound on their text. Stops counting once over, so it costs
// little however large the value is.
bool jsonTextWithin(const Json& json, size_t maxBytes);
// About how many bytes `json` takes written as text, counted as above.
size_t jsonTextBytes(const Json& json);

// "2024-03-05T14:07:09.123" (local time, no zone) — three fraction digits, six
// when the time carries non-zero microseconds.
std::string isoLocal(const QDateTime& time, int microsExtra = 0);
// "2024-03-05T13:07:09.123Z" — the same rule, in UTC.
std::string isoUtc(const QDateTime& time, int microsExtra = 0);
// Parses ISO-8601 with or without a zone; text without a zone is local time
// unless `assumeUtc`. Invalid when it cannot be read.
QDateTime parseIso(const std::string& text, bool assumeUtc = false);

}  // namespace norvo
