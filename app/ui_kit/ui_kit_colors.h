#pragma once
// The kit's fixed colours, shared by its components.

#include <QColor>

namespace norvo::ui_kit_colors {

inline const QColor kPrimaryText = QColor::fromRgba(0xFF15272D);    // primary text, dialog icons
inline const QColor kSecondaryText = QColor::fromRgba(0xFF666870);  // secondary text, quiet buttons
inline const QColor kMutedText = QColor::fromRgba(0xFF7E818B);      // muted text, close icon
inline const QColor kToastBorder = QColor::fromRgba(0xFFEEEDED);
inline const QColor kToastButtonHover = QColor::fromRgba(0xFFFBF9F9);
inline const QColor kCardSurface = Qt::white;
// The ring around the control that has the keyboard focus (the colour a text
// field's border takes while it is being typed in).
inline const QColor kFocusRing = QColor::fromRgba(0xFF2F6BFF);

}  // namespace norvo::ui_kit_colors
