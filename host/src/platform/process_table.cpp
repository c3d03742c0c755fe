#include "platform/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <string_view>

namespace norvo::platform {

namespace {

// Linux binaries of the programs the host knows by their id. Meeting apps
// first; then a music player and the host itself, which keep the ids they
// have on the other platform (the meeting monitor leaves them out by their
// Linux names).
const std::map<std::string_view, std::string_view>& BinaryTable() {
  // Never destroyed: worker threads may still look names up at exit.
  static const auto* table = new std::map<std::string_view, std::string_view>{
      {"zoom", "zoom.exe"},
      {"ZoomWebviewHost", "zoom.exe"},
      {"teams", "ms-teams.exe"},
      {"teams-for-linux", "ms-teams.exe"},
      {"ms-teams", "ms-teams.exe"},
      {"slack", "slack.exe"},
      {"whatsapp", "whatsapp.exe"},
      {"whatsapp-for-linux", "whatsapp.exe"},
      {"whatsdesk", "whatsapp.exe"},
      {"zapzap", "whatsapp.exe"},
      {"chrome", "chrome.exe"},
      {"google-chrome", "chrome.exe"},
      {"chromium", "chrome.exe"},
      {"chromium-browser", "chrome.exe"},
      {"msedge", "msedge.exe"},
      {"microsoft-edge", "msedge.exe"},
      {"brave", "brave.exe"},
      {"brave-browser", "brave.exe"},
      {"firefox", "firefox.exe"},
      {"firefox-esr", "firefox.exe"},
      {"spotify", "spotify.exe"},
      {"norvo", "norvo.exe"},
  };
  return *table;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string AppIdOfBinary(const std::string& binary) {
  const auto& table = BinaryTable();
  const auto it = table.find(binary);
  return it == table.end() ? binary : std::string(it->second);
}

std::string ProcessBinary(std::uint32_t pid) {
  if (pid == 0) return {};
  const std::string dir = "/proc/" + std::to_string(pid);
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buffer.data(), buffer.size() - 1);
  if (n > 0) {
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Processes of other users hide their executable; their command name (at
  // most 15 bytes) is still readable.
  return ReadFirstLine(dir + "/comm");
}

std::vector<std::uint32_t> ProcessIdsOfApp(const std::string& appId) {
  std::vector<std::uint32_t> pids;
  if (appId.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    // A process that ends mid-scan just reads as no binary.
    const std::string binary = ProcessBinary(pid);
    if (!binary.empty() && AsciiLower(AppIdOfBinary(binary)) == appId) pids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace norvo::platform
