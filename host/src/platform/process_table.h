#pragma once
// Process facts from /proc, and the one table that maps the binaries of known
// meeting apps (and of the programs the meeting monitor leaves out) to the
// app ids the channels and rule tables use: the executable names those apps
// have on the other desktop platform ("zoom.exe"). A binary without an entry
// keeps its own name as its id.

#include <cstdint>
#include <string>
#include <vector>

namespace norvo::platform {

// The id of a binary name, e.g. "zoom" -> "zoom.exe", "parecord" -> "parecord".
std::string AppIdOfBinary(const std::string& binary);

// The base name of /proc/<pid>/exe (falling back to /proc/<pid>/comm when the
// link cannot be read); empty when the process is gone or unreadable.
std::string ProcessBinary(std::uint32_t pid);

// The pids of running processes whose binary maps to `appId` (lower case), in
// ascending order.
std::vector<std::uint32_t> ProcessIdsOfApp(const std::string& appId);

// Lower-cases ASCII letters only, byte by byte.
std::string AsciiLower(std::string text);

}  // namespace norvo::platform
