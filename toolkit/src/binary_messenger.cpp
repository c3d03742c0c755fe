#include "toolkit/binary_messenger.h"

#include <QMetaObject>
#include <QPointer>

namespace norvo {

void MessengerEnd::send(const std::string& channel, const QByteArray& message, Reply reply) {
  MessengerLink* link = link_;
  MessengerEnd* peer = link->peerOf(side_);
  // The reply travels back through the same queue, so it too arrives later
  // and in order with the other traffic of this link.
  Reply queuedReply;
  if (reply) {
    auto alive = link->alive_;
    queuedReply = [link, alive, reply = std::move(reply)](const QByteArray& answer) {
      if (!*alive) return;
      link->enqueue([reply, answer] { reply(answer); });
    };
  }
  link->enqueue([peer, channel, message, queuedReply] { peer->deliver(channel, message, queuedReply); });
}

void MessengerEnd::setMessageHandler(const std::string& channel, Handler handler) {
  if (handler)
    handlers_[channel] = std::make_shared<Handler>(std::move(handler));
  else
    handlers_.erase(channel);
}

void MessengerEnd::deliver(const std::string& channel, const QByteArray& message, Reply reply) {
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    if (reply) reply(QByteArray());
    return;
  }
  // Hold the handler while it runs: it may replace itself.
  std::shared_ptr<Handler> handler = it->second;
  (*handler)(message, reply ? std::move(reply) : Reply([](const QByteArray&) {}));
}

MessengerLink::MessengerLink(QObject* parent) : QObject(parent) {}

MessengerLink::~MessengerLink() { *alive_ = false; }

void MessengerLink::enqueue(std::function<void()> task) {
  queue_.push_back(std::move(task));
  QMetaObject::invokeMethod(this, &MessengerLink::drainOne, Qt::QueuedConnection);
}

void MessengerLink::drainOne() {
  if (queue_.empty()) return;
  auto task = std::move(queue_.front());
  queue_.pop_front();
  task();
}

}  // namespace norvo
