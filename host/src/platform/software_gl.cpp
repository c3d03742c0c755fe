#include "platform/software_gl.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "platform/diagnostics.h"

namespace norvo {

bool IsSoftwareRenderer(const QString& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer"})
    if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
  return false;
}

QString PreferSoftwareDrawingWithoutGpu() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return {};
  // The shared context exists already (the application shares contexts for
  // the browser), so asking it costs a few milliseconds, not a driver load.
  QOpenGLContext context;
  if (QOpenGLContext* shared = QOpenGLContext::globalShareContext()) {
    context.setShareContext(shared);
    context.setFormat(shared->format());
  }
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!context.create() || !context.makeCurrent(&surface)) {
    qCInfo(lcHost) << "[host] no OpenGL context to ask about the renderer";
    return {};
  }
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const QString renderer = name ? QString::fromLatin1(name) : QString();
  context.doneCurrent();
  if (IsSoftwareRenderer(renderer)) {
    // Read by Qt Quick when its first window is made and by the browser
    // engine when it starts: both draw in software from then on.
    qputenv("QT_QUICK_BACKEND", "software");
    qCInfo(lcHost).noquote() << "[host] OpenGL draws in software (" + renderer + "); the web view will too";
  }
  return renderer;
}

}  // namespace norvo
