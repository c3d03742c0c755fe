/*
 * Shows the calls the HTTP traffic recorder kept: a title bar with back, Refresh and Clear over a
 * vertical splitter that holds a list of one-line summaries and a read-only fixed-font details
 * pane. reload copies the recorder's records into records_ in reverse order, and both the list
 * rows and showDetails index that vector, so list row i always stands for records_[i]. The screen
 * reloads when it is built and again each time it is shown, and picking a row fills the pane from
 * inspectorDetails. Each URL, header set and JSON body is passed through the recorder's redaction
 * functions before it becomes text.
 */
#include "presentation/dev/network_inspector_screen.h"

#include <QDateTime>
#include <algorithm>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include "router/app_router.h"
#include "support/json.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
// Bodies were redacted when kept; JSON goes through the rules once more, and
// the size-only placeholders stay as they are.
std::string shownBody(const std::string& body) {
  // An empty body, or one that parseJson rejects (such as a size-only placeholder), is shown as
  // kept. Only a body that parses is redacted again as application/json.
  if (body.empty() || !parseJson(body)) return body;
  return HttpTrafficRecorder::redactBody(QByteArray::fromStdString(body), "application/json");
}

std::string shownHeaders(const HttpHeaders& headers) {
  std::string out;
  for (const auto& [k, v] : HttpTrafficRecorder::redactHeaders(headers))
    out += "  " + k.toStdString() + ": " + v.toStdString() + "\n";
  // When redactHeaders yields no pairs, the section still gets one line, "  (none)".
  return out.empty() ? "  (none)\n" : out;
}

std::string shownUrl(const std::string& url) {
  return HttpTrafficRecorder::redactUrl(QUrl(QString::fromStdString(url)));
}
}  // namespace

std::string inspectorSummary(const HttpTrafficRecord& record) {
  // The status column shows the HTTP status when there is one, otherwise the error text, or "-"
  // when neither exists. For example, a GET answered 200 after 35 ms reads "GET 200 <redacted url>
  // (35 ms)".
  const std::string status = record.status ? std::to_string(*record.status) : (record.error.empty() ? "-" : record.error);
  return record.method + " " + status + " " + shownUrl(record.url) + " (" + std::to_string(record.durationMs) + " ms)";
}

std::string inspectorDetails(const HttpTrafficRecord& record) {
  std::string out = record.method + " " + shownUrl(record.url) + "\n";
  out += "Started: " + QDateTime::fromMSecsSinceEpoch(record.startedAtMs).toString(Qt::ISODateWithMs).toStdString() +
         ", took " + std::to_string(record.durationMs) + " ms\n";
  if (!record.error.empty()) out += "Error: " + record.error + "\n";
  out += "\nRequest headers:\n" + shownHeaders(record.requestHeaders);
  out += "\nRequest body:\n" + shownBody(record.requestBody) + "\n";
  // A call that ended without a response status prints "none" here; any error was already printed
  // above.
  out += "\nStatus: " + (record.status ? std::to_string(*record.status) : std::string("none")) + "\n";
  out += "\nResponse headers:\n" + shownHeaders(record.responseHeaders);
  out += "\nResponse body:\n" + shownBody(record.responseBody) + "\n";
  return out;
}

NetworkInspectorScreen::NetworkInspectorScreen(std::function<void()> onBack, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("networkInspectorScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("titleBar"));
  bar->setFixedHeight(56);
  auto* barLayout = new QHBoxLayout(bar);
  auto* back = backArrowButton(bar);
  // onBack is moved into the lambda. When it is empty, the back button pops the router instead.
  connect(back, &QToolButton::clicked, this, [onBack = std::move(onBack)] {
    if (onBack) onBack();
    else appRouter().pop();
  });
  barLayout->addWidget(back);
  auto* title = interMediumText(QStringLiteral("Network Inspector"), ui_kit_colors::kPrimaryText, 18);
  title->setObjectName(QStringLiteral("titleText"));
  barLayout->addWidget(title, 1);
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), bar);
  refresh->setObjectName(QStringLiteral("refreshButton"));
  pressOnEnter(refresh);
  connect(refresh, &QPushButton::clicked, this, &NetworkInspectorScreen::reload);
  barLayout->addWidget(refresh);
  auto* clear = new QPushButton(QStringLiteral("Clear"), bar);
  clear->setObjectName(QStringLiteral("clearButton"));
  pressOnEnter(clear);
  // The recorder is emptied first, so the reload that follows shows an empty list and a cleared
  // pane.
  connect(clear, &QPushButton::clicked, this, [this] {
    HttpTrafficRecorder::clear();
    reload();
  });
  barLayout->addWidget(clear);
  layout->addWidget(bar);

  auto* split = new QSplitter(Qt::Vertical, this);
  list_ = new QListWidget(split);
  list_->setObjectName(QStringLiteral("networkList"));
  details_ = new QPlainTextEdit(split);
  details_->setObjectName(QStringLiteral("networkDetails"));
  details_->setReadOnly(true);
  details_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(split, 1);
  // Connected before the first reload, so its setCurrentRow(0) fills the details pane with the
  // newest call straight away.
  connect(list_, &QListWidget::currentRowChanged, this, &NetworkInspectorScreen::showDetails);
  reload();
}

void NetworkInspectorScreen::reload() {
  records_ = HttpTrafficRecorder::records();
  // Reversed so the newest call is row 0. records_ keeps this order because showDetails indexes it
  // by list row.
  std::reverse(records_.begin(), records_.end());
  // Clearing the list can report row -1, and showDetails answers that by clearing the pane.
  list_->clear();
  details_->clear();
  for (const auto& r : records_) list_->addItem(QString::fromStdString(inspectorSummary(r)));
  if (!records_.empty()) list_->setCurrentRow(0);
}

void NetworkInspectorScreen::showDetails(int row) {
  // Row -1 arrives when the list is emptied or has no selection. Any row outside records_ clears
  // the pane instead of indexing.
  if (row < 0 || row >= static_cast<int>(records_.size())) {
    details_->clear();
    return;
  }
  details_->setPlainText(QString::fromStdString(inspectorDetails(records_[row])));
}

void NetworkInspectorScreen::showEvent(QShowEvent* event) {
  // Reloading on each show picks up calls recorded while the screen was hidden.
  reload();
  QWidget::showEvent(event);
}

}  // namespace norvo
