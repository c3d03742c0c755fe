/*
 * Implements the key-by-key reads of PanelStateReader and the once-only log behind them. Each
 * typed read goes through value, so a missing key and an explicit null both give the default
 * without a log line. Any other kind mismatch goes through wrongKind to PanelDecodeLog::problem.
 */
#include "core/desktop/panels/tray_popover/tray_popover_state_reader.h"

#include <cmath>

#include "support/logging.h"

namespace norvo {

void PanelDecodeLog::problem(const std::string& key, const std::string& what) {
  // The key and message together mark a problem as seen, so one key with two different unknown
  // values logs twice, but the same bad value re-sent every second logs once.
  if (!seen_.insert(key + '\n' + what).second) return;
  logLine(tag_ + " state key \"" + key + "\": " + what + "; default used");
}

const EncodableValue* PanelStateReader::value(const std::string& key) const {
  const EncodableValue* found = map_.find(EncodableValue(key));
  return found && !found->isNull() ? found : nullptr;
}

void PanelStateReader::wrongKind(const std::string& key, const char* wanted) const {
  log_.problem(key, std::string("expected ") + wanted);
}

void PanelStateReader::unknownValue(const std::string& key, const std::string& value) const {
  log_.problem(key, "unknown value \"" + value + "\"");
}

bool PanelStateReader::flag(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return false;
  if (const auto* b = v->getIf<bool>()) return *b;
  wrongKind(key, "bool");
  return false;
}

std::optional<int64_t> PanelStateReader::integer(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  // Both integer widths are taken as they are; only doubles need checks.
  if (const auto* l = v->getIf<int64_t>()) return *l;
  if (const auto* i = v->getIf<int32_t>()) return *i;
  const auto* d = v->getIf<double>();
  // Doubles of magnitude 9.2e18 or more would not fit in an int64, so they are refused like NaN
  // and infinities.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) {
    wrongKind(key, "a finite number");
    return std::nullopt;
  }
  // Truncation goes toward zero: 2.9 reads as 2 and -2.9 as -2.
  return static_cast<int64_t>(std::trunc(*d));
}

std::optional<std::string> PanelStateReader::text(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->getIf<std::string>()) return *s;
  wrongKind(key, "text");
  return std::nullopt;
}

std::string PanelStateReader::text(const std::string& key, const std::string& fallback) const {
  return text(key).value_or(fallback);
}

std::optional<EncodableValue::Bytes> PanelStateReader::bytes(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  if (const auto* b = v->getIf<EncodableValue::Bytes>()) return *b;
  wrongKind(key, "bytes");
  return std::nullopt;
}

}  // namespace norvo
