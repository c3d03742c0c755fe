#pragma once
// Length limits of text that comes from outside (the web page, a link, the
// service) and is stored, logged or put into a URL. Each is far above what
// a real value needs and far below what could cost memory or flood a log;
// a value over its limit is refused where it comes in, with that entry
// point's own error. All counts are bytes of UTF-8.
//
// The service's answers are outside text too, but a record is not refused
// for one long field: its texts are cut (on a character boundary) where the
// answer becomes a record, and a value that would mean something else once
// cut (an id, a link) is dropped instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvo::input_limits {

// A recording's title (the page's "recording.start" and "recording.stop").
inline constexpr size_t kTitleBytes = 1024;
// A calendar meeting id (the page's "recording.start").
inline constexpr size_t kCalendarMeetingIdBytes = 512;
// An id that becomes a segment of a web-app path: a meeting id (from a link
// or the service's shared-meeting answer), a space or chat id.
inline constexpr size_t kPathIdBytes = 512;
// A share id from a link.
inline constexpr size_t kShareIdBytes = 128;
// A link of the app's scheme, whole.
inline constexpr size_t kLinkBytes = 8 * 1024;
// A web-app path loaded into the web view (kept pending or pushed).
inline constexpr size_t kWebPathBytes = 4 * 1024;
// A value put into a web-app path's query (the profile's "section").
inline constexpr size_t kQueryValueBytes = 256;
// A bridge request's "id" and "method".
inline constexpr size_t kRequestIdBytes = 256;
inline constexpr size_t kMethodBytes = 64;
// An address the page asks the system to open.
inline constexpr size_t kExternalUrlBytes = 8 * 1024;
// A save's suggested name (before it is cleaned and cut to a file name) and
// its file type.
inline constexpr size_t kSaveNameBytes = 4 * 1024;
inline constexpr size_t kMimeTypeBytes = 255;

// A calendar meeting from the service: its title is cut to kTitleBytes (it
// may become a recording's title), its id over kCalendarMeetingIdBytes and
// its link over kExternalUrlBytes are dropped (a cut one would name another
// meeting or address). Its start and end times: no ISO-8601 date-time is
// longer than this, so a longer one does not read as one.
inline constexpr size_t kDateTimeBytes = 64;
// Its type and each attendee (an e-mail address, at most 254 bytes, or a
// name), cut.
inline constexpr size_t kMeetingFieldBytes = 256;
// How many attendees a meeting keeps: the popover shows three and a count.
inline constexpr size_t kMeetingAttendees = 1000;

// An answer of the service's API, whole (both backend clients). Real ones
// are kilobytes; a larger one ends its request as an error as soon as it
// goes past this, before it is held whole.
inline constexpr int64_t kServiceAnswerBytes = 32 * 1024 * 1024;
// The reachability check's answer: an empty one is all it needs.
inline constexpr int64_t kReachabilityAnswerBytes = 64 * 1024;

// A value in a log line that is longer than its limit (and so refused) is
// shown by its first this many bytes and its length.
inline constexpr size_t kLogExcerptBytes = 256;

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// character boundary of UTF-8 (a multi-byte character is never split).
inline std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that does not fit whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `text` cut to at most `maxBytes` bytes on a character boundary.
inline std::string cutUtf8(std::string text, size_t maxBytes) {
  if (text.size() > maxBytes) text.resize(utf8Prefix(text, maxBytes).size());
  return text;
}

}  // namespace norvo::input_limits
