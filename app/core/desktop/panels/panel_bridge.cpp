/*
 * Holds the shared panel-bridge machinery: a registry of live bridges by channel name, lenient
 * readers for the state maps hosts send, and the dispatch of incoming calls. Each bridge registers
 * on construction and announces "ready". The host then sends "setState" maps, levels on the
 * channel's level method, or other methods that are passed to the subclass. Decode problems are
 * logged once per key and message, and the reader returns a default.
 */
#include "core/desktop/panels/panel_bridge.h"

#include <algorithm>
#include <cmath>

#include "support/logging.h"

namespace norvo {

namespace {

// A function-local static, so the registry exists before any bridge registers. A later bridge on
// the same channel replaces the earlier entry.
std::map<std::string, PanelBridge*>& bridges() {
  static std::map<std::string, PanelBridge*> all;
  return all;
}

// Names a value's kind for log messages from its variant index. Both integer widths share one
// word, as do all list variants, and anything unlisted reads as null.
const char* kindName(const EncodableValue& value) {
  switch (value.variant().index()) {
    case 1: return "bool";
    case 2:
    case 3: return "integer";
    case 4: return "double";
    case 5: return "text";
    case 6: return "bytes";
    case 7:
    case 8:
    case 9:
    case 10: return "list";
    case 11: return "map";
    default: return "null";
  }
}

}  // namespace

void PanelDecodeLog::problem(const std::string& key, const std::string& what) {
  // Keyed on key and message together, so a host that resends the same bad value with every state
  // logs it once, while a new problem on the same key still logs.
  if (!seen_.insert(key + '\n' + what).second) return;
  logLine(tag_ + " state key \"" + key + "\": " + what + "; default used");
}

std::optional<double> panelNumber(const EncodableValue& value) {
  if (const auto* i = value.getIf<int32_t>()) return *i;
  if (const auto* l = value.getIf<int64_t>()) return static_cast<double>(*l);
  if (const auto* d = value.getIf<double>()) {
    if (std::isfinite(*d)) return *d;
  }
  return std::nullopt;
}

const EncodableValue* PanelStateReader::value(const std::string& key) const {
  const EncodableValue* found = map_.find(EncodableValue(key));
  // An explicit null counts as a missing key, so the callers' defaults apply to both.
  return found && !found->isNull() ? found : nullptr;
}

void PanelStateReader::wrongKind(const std::string& key, const EncodableValue& value, const char* wanted) const {
  log_.problem(key, std::string("expected ") + wanted + ", got " + kindName(value));
}

void PanelStateReader::unknownValue(const std::string& key, const std::string& value) const {
  log_.problem(key, "unknown value \"" + value + "\"");
}

bool PanelStateReader::flag(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return false;
  if (const auto* b = v->getIf<bool>()) return *b;
  wrongKind(key, *v, "bool");
  return false;
}

std::optional<double> PanelStateReader::number(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  if (auto n = panelNumber(*v)) return n;
  wrongKind(key, *v, "a finite number");
  return std::nullopt;
}

std::optional<int64_t> PanelStateReader::integer(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  if (const auto* l = v->getIf<int64_t>()) return *l;
  if (const auto* i = v->getIf<int32_t>()) return *i;
  auto n = number(key);
  if (!n) return std::nullopt;
  // Beyond ±2^63 the conversion is undefined; no time or count gets there.
  if (std::fabs(*n) >= 9.2e18) {
    log_.problem(key, "number out of range");
    return std::nullopt;
  }
  // A double is truncated toward zero: 12.9 gives 12 and -3.7 gives -3.
  return static_cast<int64_t>(std::trunc(*n));
}

std::optional<std::string> PanelStateReader::text(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->getIf<std::string>()) return *s;
  wrongKind(key, *v, "text");
  return std::nullopt;
}

std::string PanelStateReader::text(const std::string& key, const std::string& fallback) const {
  return text(key).value_or(fallback);
}

std::optional<EncodableValue::Bytes> PanelStateReader::bytes(const std::string& key) const {
  const EncodableValue* v = value(key);
  if (!v) return std::nullopt;
  if (const auto* b = v->getIf<EncodableValue::Bytes>()) return *b;
  wrongKind(key, *v, "bytes");
  return std::nullopt;
}

PanelBridge::PanelBridge(BinaryMessenger* messenger, Channel channel, Clock& clock)
    : channel_(std::move(channel)), clock_(clock), decode_log_(channel_.logTag) {
  // Registered even without a messenger, so onChannel still finds a bridge that cannot send; send
  // is then a no-op.
  bridges()[channel_.name] = this;
  if (!messenger) return;
  handled_ = std::make_unique<HandledChannel>(
      messenger, channel_.name, [this](const MethodCall& call, MethodReply reply) { handleCall(call, reply); });
  // Deliveries are queued, so the host's answer reaches the finished object.
  send("ready");
}

PanelBridge::~PanelBridge() {
  auto& all = bridges();
  auto it = all.find(channel_.name);
  // Removed only if the entry still points here, so destroying a bridge that was replaced on the
  // same channel leaves the newer one registered.
  if (it != all.end() && it->second == this) all.erase(it);
}

PanelBridge* PanelBridge::onChannel(const std::string& channel) {
  auto& all = bridges();
  auto it = all.find(channel);
  return it == all.end() ? nullptr : it->second;
}

void PanelBridge::send(const std::string& method, const EncodableValue& arguments) const {
  if (handled_) handled_->invokeMethod(method, arguments, nullptr);
}

void PanelBridge::handleCall(const MethodCall& call, MethodReply reply) {
  if (call.method == "setState") {
    if (const auto* map = call.arguments.getIf<EncodableMap>()) applyState(*map);
  } else if (!channel_.levelMethod.empty() && call.method == channel_.levelMethod) {
    applyLevel(call.arguments);
  } else {
    handleOtherCall(call);
  }
  // Every call is answered with success, including unknown methods and a setState whose argument
  // is not a map.
  reply.success();
}

void PanelBridge::applyLevel(const EncodableValue& arguments) {
  const auto* map = arguments.getIf<EncodableMap>();
  if (!map) return;
  double value = 0.0;
  if (const EncodableValue* raw = map->find(EncodableValue("level")); raw && !raw->isNull()) {
    auto number = panelNumber(*raw);
    // A level that is not a number changes nothing, not even the feed's time.
    if (!number) return;
    value = *number;
  } else if (channel_.levelRequired) {
    return;
  }
  if (channel_.clampLevel) value = std::clamp(value, 0.0, 1.0);
  last_level_at_ms_ = clock_.monotonicMs();
  level.setValue(value);
}

}  // namespace norvo
