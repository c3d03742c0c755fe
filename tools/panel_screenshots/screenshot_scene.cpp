/*
 * Implements the host side of a scene. Channels on the link's host end are made on first use, and
 * every call the view sends back is recorded per channel and answered with success. Time moves
 * only on the fake clock, and each send and advance ends in settle().
 */
#include "screenshot_scene.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace norvo::screenshots {

void settle() {
  // Ten passes rather than one, so work queued while earlier events were handled also runs.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

MethodChannel& SceneHost::channel(const std::string& name) {
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    auto handled = std::make_unique<HandledChannel>(link_.hostEnd(), name,
                                                    [this, name](const MethodCall& call, MethodReply reply) {
                                                      heard_[name].push_back(call);
                                                      reply.success();
                                                    });
    it = channels_.emplace(name, std::move(handled)).first;
  }
  return *it->second;
}

void SceneHost::send(const std::string& name, const std::string& method, const EncodableValue& arguments) {
  channel(name).invokeMethod(method, arguments, nullptr);
  settle();
}

EncodableValue SceneHost::last(const std::string& name, const std::string& method) const {
  auto it = heard_.find(name);
  if (it == heard_.end()) return {};
  for (auto call = it->second.rbegin(); call != it->second.rend(); ++call)
    if (call->method == method) return call->arguments;
  return {};
}

void SceneHost::advance(int64_t ms) {
  clock_.advance(ms);
  settle();
}

}  // namespace norvo::screenshots
