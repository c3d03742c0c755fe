#pragma once
// The developer network inspector: the calls the traffic recorder kept, with
// their headers and bodies. Exists only in builds that are not production;
// every value is shown through the recorder's redaction again, so nothing
// secret reaches the screen even from a record made before a rule existed.

#include <QWidget>
#include <functional>
#include <string>

#include "data/datasource/remote/http_traffic_recorder.h"

class QListWidget;
class QPlainTextEdit;

namespace norvo {

// One record as the inspector prints it: a one-line summary and the details.
std::string inspectorSummary(const HttpTrafficRecord& record);
std::string inspectorDetails(const HttpTrafficRecord& record);

class NetworkInspectorScreen : public QWidget {
  Q_OBJECT
 public:
  // `onBack` runs for the title bar's back button (the router's pop when empty).
  explicit NetworkInspectorScreen(std::function<void()> onBack = {}, QWidget* parent = nullptr);

  // Reads the recorder's list again; the newest call first.
  void reload();
  QListWidget* list() const { return list_; }
  QPlainTextEdit* details() const { return details_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showDetails(int row);

  std::vector<HttpTrafficRecord> records_;
  QListWidget* list_;
  QPlainTextEdit* details_;
};

}  // namespace norvo
