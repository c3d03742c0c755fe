#pragma once
// The script the web shell runs after every page load: new windows and blob
// downloads of the web app become bridge requests ("app.openExternal",
// "app.saveFile") instead of browser actions. Patches a page once.

#include <QString>

namespace norvo {

const QString& pageShimScript();

}  // namespace norvo
