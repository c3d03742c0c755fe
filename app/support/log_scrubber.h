#pragma once
// The one scrubber every line logged from outside passes through: it masks
// the app's secrets (the access and refresh tokens) wherever a service
// message, an error reason, a URL or an answer quotes them, in any encoding a
// peer may have given them: as they are, percent-escaped in either case of
// hex digits (a "+" or "%20" for a space, and a space for a "+" that a form
// decoder read), and JSON-escaped ("\/", "\u002f").
//
// `logLine`, `loggedValue` and the recording log's file apply it; a value
// that is cut to a length bound is scrubbed whole before the cut, so no cut
// leaves part of a secret behind a mask it never got.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// What stands in a line where a secret was.
inline constexpr std::string_view kSecretMask = "<redacted>";
// Shorter values are not secrets worth the name, and masking them would
// blank ordinary words out of every line.
inline constexpr size_t kMinSecretBytes = 8;

// `text` with every occurrence of each of `secrets` (in any of the encodings
// above) replaced by kSecretMask. Secrets shorter than kMinSecretBytes are
// ignored.
std::string scrubSecrets(std::string_view text, const std::vector<std::string>& secrets);
// The same with the secrets registered now (LogSecret), and those they
// replaced lately.
std::string scrubSecrets(std::string_view text);

// A secret registered with the scrubber for as long as the holder keeps it.
// The value it replaces or drops stays masked for a while: a request sent
// with a token just refreshed, or a socket opened with it, can quote it
// after the change. Safe to use from any thread.
class LogSecret {
 public:
  LogSecret() = default;
  explicit LogSecret(std::string value) { set(std::move(value)); }
  ~LogSecret() { clear(); }
  LogSecret(const LogSecret&) = delete;
  LogSecret& operator=(const LogSecret&) = delete;

  // Registers `value` in place of the one held (an empty value clears).
  void set(std::string value);
  void clear();

  // How many replaced values stay masked.
  static constexpr size_t kRetiredKept = 8;

 private:
  uint64_t id_ = 0;
};

}  // namespace norvo
