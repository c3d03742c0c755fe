#pragma once
// The screens the renderer can draw. Each file of scenes registers its own at
// start-up with a file-scope SceneRegistration, so adding screens is adding
// a file (and its line in CMakeLists.txt).

#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>

namespace norvo::screens {

struct Scene {
  // The view to draw, already set up; the renderer puts it under the theme,
  // shows it at `size` and lets `settle` run once it is on screen.
  std::function<QWidget*()> build;
  // Runs after the view is shown and laid out (type text, show an error...).
  std::function<void(QWidget* view)> settle;
  QSize size{1024, 760};
};

std::map<QString, Scene>& sceneTable();

struct SceneRegistration {
  SceneRegistration(const QString& name, Scene scene) { sceneTable()[name] = std::move(scene); }
};

}  // namespace norvo::screens
