/*
 * Shows each state sent on its panel's channel as plain text and, when built with reportsHeight,
 * tells the host how tall that text needs to be. The constructor sets up a white, word-wrapped,
 * top-left label, installs the channel handler, then says "ready". Each "setState" replaces the
 * text with the arguments' debug string, and "measure" only triggers a height report. Every call
 * is answered with success, whatever its method.
 */
#include "core/desktop/panels/plain_panel_view.h"

namespace norvo {

PlainPanelView::PlainPanelView(BinaryMessenger* messenger, std::string channel, bool reportsHeight)
    : reports_height_(reportsHeight) {
  setObjectName(QStringLiteral("plainPanelView"));
  // Meeting titles, app names and caller names arrive here: never markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setStyleSheet(QStringLiteral("color: white;"));
  // The handler is installed before "ready" goes out, so the state the host sends in answer finds
  // it.
  channel_ = std::make_unique<HandledChannel>(messenger, std::move(channel),
                                              [this](const MethodCall& call, MethodReply reply) {
                                                if (call.method == "setState") {
                                                  setText(QString::fromStdString(call.arguments.debugString()));
                                                  if (reports_height_) ReportHeight();
                                                } else if (call.method == "measure") {
                                                  if (reports_height_) ReportHeight();
                                                }
                                                // Unknown methods are answered with success too, not
                                                // with "not implemented".
                                                reply.success();
                                              });
  channel_->invokeMethod("ready", EncodableValue(), nullptr);
}

PlainPanelView::~PlainPanelView() = default;

void PlainPanelView::ReportHeight() {
  // A label not yet laid out has width 0, so its height is measured at 380 instead.
  const int width = this->width() > 0 ? this->width() : 380;
  // The height goes as a double, and the reply is not looked at.
  channel_->invokeMethod("reportHeight", EncodableMap{{"height", static_cast<double>(heightForWidth(width))}},
                         nullptr);
}

}  // namespace norvo
