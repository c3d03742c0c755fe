#pragma once
// One panel view in one state, rendered the way a user sees it: the view
// sits on a real messenger link whose host end the scene plays, time stands
// on a fake clock, and the picture is cut to the host panel's rounded
// corners. Each family of views lists its scenes in a file of its own
// (popup_pill_scenes.cpp, ...) and main.cpp renders them all.

#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/clock.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace norvo::screenshots {

// The host's side of the scene: the link, the clock, and what the views sent.
class SceneHost {
 public:
  explicit SceneHost(FakeClock& clock) : clock_(clock) {}

  BinaryMessenger* engineEnd() { return link_.engineEnd(); }
  FakeClock& clock() { return clock_; }
  // Sends a call on `channel` as the host would and lets it be delivered.
  void send(const std::string& channel, const std::string& method, const EncodableValue& arguments = {});
  // The arguments of the last `method` the view sent on `channel`, or null.
  EncodableValue last(const std::string& channel, const std::string& method) const;
  // Moves time (animations finish, timers tick) and delivers what is queued.
  void advance(int64_t ms);

 private:
  MethodChannel& channel(const std::string& name);

  FakeClock& clock_;
  MessengerLink link_;
  std::map<std::string, std::unique_ptr<HandledChannel>> channels_;
  std::map<std::string, std::vector<MethodCall>> heard_;
};

struct Scene {
  QString name;          // the file name's stem
  int cornerRadius = 0;  // the host panel's rounded corners
  // Builds the view in its state and sizes it as the host sizes its panel.
  std::function<QWidget*(SceneHost& host)> build;
};

// Lets queued deliveries and layout run.
void settle();

}  // namespace norvo::screenshots
