#pragma once
// The one open consent question of the alerts gateway. Opening a question
// answers a still-open one no. The gateway answers no as well whenever the
// question can no longer be answered: its alert could not be shown, or a
// newer alert took its place; otherwise the disclosure run would wait for an
// answer that never comes and refuse every later start as busy.

#include <QCoroTask>
#include <optional>

#include "core/recording/disclosure/disclosure_state.h"
#include "support/completer.h"

namespace norvo {

class ConsentPromptSlot {
 public:
  // Opens a new question; the task completes with its answer.
  QCoro::Task<ConsentAnswer> open() {
    answer(ConsentAnswer::no);
    _open.emplace();
    return _open->future();
  }
  // Answers the open question; false when none is open.
  bool answer(ConsentAnswer a) {
    if (!_open) return false;
    auto open = std::move(*_open);
    _open.reset();
    return open.complete(a);
  }
  bool isOpen() const { return _open.has_value(); }

 private:
  std::optional<Completer<ConsentAnswer>> _open;
};

}  // namespace norvo
