#pragma once
// Whether the display's OpenGL draws on the processor (a machine or virtual
// machine without a GPU, Xvfb, some remote displays), and the choice that
// follows for the embedded browser.

#include <QString>

namespace norvo {

// True for the renderer names of the software rasterisers (Mesa's llvmpipe,
// softpipe and swrast, SwiftShader).
bool IsSoftwareRenderer(const QString& renderer);

// With a software OpenGL, the browser's GPU compositing runs the whole
// compositor through the rasteriser and costs several times the processor
// time of its software path: the web view then draws in software. Call after
// the application object exists and before any web view or Qt Quick window.
// Does nothing when QT_QUICK_BACKEND is set (the user chose) or no OpenGL
// context can be made. Returns the renderer's name, empty when unknown.
QString PreferSoftwareDrawingWithoutGpu();

}  // namespace norvo
