#include "support/log_scrubber.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace norvo {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One way to read a byte of the original at a place in a text.
struct Reading {
  unsigned char value;
  size_t length;
};

// The ways to read `text` at `pos`: the byte as it stands, and the byte an
// escape there stands for (a percent-escape of either case, a JSON escape).
size_t readingsAt(std::string_view text, size_t pos, Reading out[2]) {
  const auto c = static_cast<unsigned char>(text[pos]);
  size_t n = 0;
  out[n++] = {c, 1};
  if (c == '%' && pos + 2 < text.size()) {
    const int hi = hexDigit(text[pos + 1]), lo = hexDigit(text[pos + 2]);
    if (hi >= 0 && lo >= 0) out[n++] = {static_cast<unsigned char>(hi * 16 + lo), 3};
  } else if (c == '\\' && pos + 1 < text.size()) {
    const char d = text[pos + 1];
    if (d == '/' || d == '\\' || d == '"') {
      out[n++] = {static_cast<unsigned char>(d), 2};
    } else if (d == 'u' && pos + 5 < text.size()) {
      int value = 0;
      for (size_t k = 2; k < 6 && value >= 0; ++k) {
        const int h = hexDigit(text[pos + k]);
        value = h < 0 ? -1 : value * 16 + h;
      }
      // Only ASCII: a secret's other bytes are not written this way one by one.
      if (value >= 0 && value < 0x80) out[n++] = {static_cast<unsigned char>(value), 6};
    }
  }
  return n;
}

// Whether a byte read from the text stands for the secret's byte. A form
// encoder writes a space as "+", and a form decoder reads a "+" as a space.
bool standsFor(unsigned char secret, const Reading& read) {
  if (read.value == secret) return true;
  if (secret == '+' && read.value == ' ') return true;
  return secret == ' ' && read.value == '+' && read.length == 1;
}

// Where an occurrence of `secret` that begins at `start` ends (the longest
// reading), or npos. Every way of reading is followed at once, so an escape
// that could also be read as it stands costs no backtracking.
size_t matchAt(std::string_view text, size_t start, std::string_view secret, std::vector<size_t>& ends,
               std::vector<size_t>& next) {
  ends.assign(1, start);
  Reading readings[2];
  for (const char s : secret) {
    next.clear();
    for (const size_t p : ends) {
      if (p >= text.size()) continue;
      const size_t n = readingsAt(text, p, readings);
      for (size_t k = 0; k < n; ++k)
        if (standsFor(static_cast<unsigned char>(s), readings[k]) &&
            std::find(next.begin(), next.end(), p + readings[k].length) == next.end())
          next.push_back(p + readings[k].length);
    }
    if (next.empty()) return std::string_view::npos;
    ends.swap(next);
  }
  return *std::max_element(ends.begin(), ends.end());
}

// Whether an occurrence of `secret` may begin with this byte.
bool mayBegin(char c, char first) { return c == first || c == '%' || c == '\\' || c == '+' || c == ' '; }

std::string scrub(std::string_view text, const std::vector<const std::string*>& secrets) {
  if (secrets.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::vector<size_t> ends, next;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = std::string_view::npos;
    for (const std::string* secret : secrets) {
      if (!mayBegin(text[i], (*secret)[0])) continue;
      const size_t e = matchAt(text, i, *secret, ends, next);
      if (e != std::string_view::npos && (end == std::string_view::npos || e > end)) end = e;
    }
    if (end == std::string_view::npos) {
      out += text[i++];
    } else {
      out += kSecretMask;
      i = end;
    }
  }
  return out;
}

struct Registry {
  std::mutex mutex;
  uint64_t nextId = 1;
  std::map<uint64_t, std::string> live;
  std::deque<std::string> retired;

  void retire(std::string value) {
    retired.erase(std::remove(retired.begin(), retired.end(), value), retired.end());
    retired.push_back(std::move(value));
    while (retired.size() > LogSecret::kRetiredKept) retired.pop_front();
  }
};

// Never destroyed: lines are logged until the process's very end.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

std::string scrubSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<const std::string*> kept;
  for (const auto& s : secrets)
    if (s.size() >= kMinSecretBytes) kept.push_back(&s);
  return scrub(text, kept);
}

std::string scrubSecrets(std::string_view text) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.live.empty() && r.retired.empty()) return std::string(text);
  std::vector<const std::string*> secrets;
  auto add = [&](const std::string& s) {
    if (s.size() < kMinSecretBytes) return;
    if (std::none_of(secrets.begin(), secrets.end(), [&](const std::string* k) { return *k == s; }))
      secrets.push_back(&s);
  };
  for (const auto& [id, value] : r.live) add(value);
  for (const auto& value : r.retired) add(value);
  return scrub(text, secrets);
}

void LogSecret::set(std::string value) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (id_ != 0) {
    auto it = r.live.find(id_);
    if (it != r.live.end()) {
      if (it->second == value) return;
      r.retire(std::move(it->second));
      r.live.erase(it);
    }
    id_ = 0;
  }
  if (value.empty()) return;
  id_ = r.nextId++;
  r.live.emplace(id_, std::move(value));
}

void LogSecret::clear() { set(std::string()); }

}  // namespace norvo
