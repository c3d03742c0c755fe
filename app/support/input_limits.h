#pragma once
// Length limits of text that comes from outside (the web page, a link, the
// service) and is stored, logged or put into a URL. Each is far above what
// a real value needs and far below what could cost memory or flood a log;
// a value over its limit is refused where it comes in, with that entry
// point's own error. All counts are bytes of UTF-8.

#include <cstddef>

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

}  // namespace norvo::input_limits
