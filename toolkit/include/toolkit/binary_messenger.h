#pragma once
// One end of the message pipe between the host and an engine.
//
// Every delivery (a message to a handler, a reply to a sender) is queued on
// the event loop and runs later, never inside the call that caused it; a link
// delivers in FIFO order, replies in the same queue as messages. A message to
// a channel without a handler is answered with the empty reply, which the
// codec reads as "not implemented".

#include <QByteArray>
#include <QObject>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace norvo {

class BinaryMessenger {
 public:
  using Reply = std::function<void(const QByteArray& reply)>;
  using Handler = std::function<void(const QByteArray& message, Reply reply)>;

  virtual ~BinaryMessenger() = default;
  // `reply` may be empty when the sender expects no answer.
  virtual void send(const std::string& channel, const QByteArray& message, Reply reply = {}) = 0;
  // An empty handler removes the channel's handler.
  virtual void setMessageHandler(const std::string& channel, Handler handler) = 0;
};

class MessengerLink;

class MessengerEnd final : public BinaryMessenger {
 public:
  void send(const std::string& channel, const QByteArray& message, Reply reply = {}) override;
  void setMessageHandler(const std::string& channel, Handler handler) override;

 private:
  friend class MessengerLink;
  MessengerEnd(MessengerLink* link, int side) : link_(link), side_(side) {}
  void deliver(const std::string& channel, const QByteArray& message, Reply reply);

  MessengerLink* link_;
  int side_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
};

// Owns both ends of one host <-> engine pipe. Lives on the GUI thread; calls
// queued for a destroyed link are dropped.
class MessengerLink : public QObject {
  Q_OBJECT
 public:
  explicit MessengerLink(QObject* parent = nullptr);
  ~MessengerLink() override;

  BinaryMessenger* hostEnd() { return &host_; }
  BinaryMessenger* engineEnd() { return &engine_; }

 private:
  friend class MessengerEnd;
  MessengerEnd* peerOf(int side) { return side == 0 ? &engine_ : &host_; }
  void enqueue(std::function<void()> task);
  void drainOne();

  MessengerEnd host_{this, 0};
  MessengerEnd engine_{this, 1};
  std::deque<std::function<void()>> queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvo
