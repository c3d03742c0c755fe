#include <gtest/gtest.h>

#include <QResizeEvent>

#include "host/panel_test_support.h"
#include "panels/panel_geometry.h"
#include "panels/panel_window.h"

namespace norvo {
namespace {

// A panel that, while being placed, asks to be placed again: as a subclass
// reacting to the size events of the placement would.
class ReplacingPanel : public PanelWindow {
 public:
  ReplacingPanel()
      : PanelWindow(PanelProject(testing::StandInProject(), "trayPopoverMain"),
                    PanelOptions{.topmost = true, .noActivation = true, .rounded = true, .cornerRadius = 14}) {}

  std::vector<QRect> nested;  // placements to ask for from inside the next one
  int resizes = 0;

 protected:
  bool HandleMessage(QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      ++resizes;
      auto asks = std::move(nested);
      nested.clear();
      for (const QRect& r : asks) ShowAt(r.x(), r.y(), r.width(), r.height());
    }
    return PanelWindow::HandleMessage(event);
  }
};

TEST(PanelWindowTest, APlacementAskedForDuringOneRunsAfterItOnceWithTheLatestValues) {
  ReplacingPanel panel;
  EXPECT_EQ(panel.Messenger(), nullptr);  // no engine before the window exists
  panel.ShowAt(10, 10, 100, 100);         // nor any placement
  EXPECT_FALSE(panel.isVisible());
  ASSERT_TRUE(panel.CreateAt(QStringLiteral("panel"), QPoint(0, 0), QSize(380, 220)));
  EXPECT_NE(panel.Messenger(), nullptr);

  const int s = panel.Scale(10);
  panel.nested = {QRect(3 * s, 3 * s, 20 * s, 20 * s), QRect(5 * s, 6 * s, 30 * s, 24 * s)};
  panel.ShowAt(s, s, 10 * s, 10 * s);
  EXPECT_TRUE(panel.IsVisible());
  EXPECT_EQ(panel.PlacedRect(), QRect(5 * s, 6 * s, 30 * s, 24 * s));
  EXPECT_EQ(panel.PhysicalGeometry(), panel.PlacedRect());
  // Rounded to the scaled radius, one pixel beyond the right and bottom.
  const QRegion expected = panels::RoundedPanelRegion(panel.size(), panel.Scale(14) / (panel.Dpi() / 96.0));
  EXPECT_EQ(panel.mask(), expected);

  panel.Hide();
  EXPECT_FALSE(panel.IsVisible());
}

TEST(PanelWindowTest, TypedArgumentsAreReadOnlyWithTheirOwnType) {
  const EncodableValue args = EncodableMap{{"key", "text"}, {"flag", true}};
  EXPECT_EQ(PanelWindow::OptionalText(args, "key"), std::optional<std::string>("text"));
  EXPECT_EQ(PanelWindow::OptionalBool(args, "flag"), std::optional<bool>(true));
  EXPECT_EQ(PanelWindow::OptionalBool(args, "key"), std::nullopt);
  EXPECT_EQ(PanelWindow::OptionalText(args, "flag"), std::nullopt);
  EXPECT_EQ(PanelWindow::OptionalText(EncodableValue("key"), "key"), std::nullopt);
}

}  // namespace
}  // namespace norvo
