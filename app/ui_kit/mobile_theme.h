#pragma once
// The UI kit's theme: colours, typography and spacing shared by every view.
// The look is light whatever the system's mode.

#include <QColor>

namespace norvo {

struct MobileTheme {
  QColor background{Qt::white};
  QColor foreground{0x1B, 0x1B, 0x1D};
};

}  // namespace norvo
