/*
 * Builds the script the web shell injects so that new windows, target=_blank links and downloads
 * of blob URLs the page created become JSON requests posted through NorvoNative instead of browser
 * actions. The script sets a flag on the window and returns at once on a second run, so injecting
 * it after every load patches each document once. It tracks blob URLs by wrapping
 * URL.createObjectURL and revokeObjectURL, so only blobs created after the shim ran can be saved
 * this way.
 */
#include "core/web_shell/page_shim.h"

namespace norvo {

const QString& pageShimScript() {
  // The function-local static is built on the first call and returned by reference after that. In
  // saveBlob only the text after the first comma of the data URL, the base64 payload, is sent.
  static const QString script = QStringLiteral(R"JS(
(function () {
  if (window.__norvoOpenShim) return;
  window.__norvoOpenShim = true;

  function send(method, payload) {
    try {
      window.NorvoNative.postMessage(JSON.stringify({ v: 1, kind: "request", method: method, payload: payload }));
    } catch (e) {}
  }
  function openExternal(url) { send("app.openExternal", { url: String(url) }); }

  var blobs = new Map();
  var createObjectURL = URL.createObjectURL;
  var revokeObjectURL = URL.revokeObjectURL;
  URL.createObjectURL = function (obj) {
    var url = createObjectURL.apply(URL, arguments);
    if (obj instanceof Blob) blobs.set(url, obj);
    return url;
  };
  URL.revokeObjectURL = function (url) {
    blobs.delete(url);
    return revokeObjectURL.apply(URL, arguments);
  };

  function saveBlob(blob, name) {
    var reader = new FileReader();
    reader.onload = function () {
      var text = String(reader.result);
      send("app.saveFile", { name: name || "download", mime: blob.type || "", base64: text.substring(text.indexOf(",") + 1) });
    };
    reader.readAsDataURL(blob);
  }

  // True when the anchor was handled here.
  function handleAnchor(a) {
    var href = a.getAttribute("href");
    if (!href) return false;
    var url = a.href;
    var isBlob = url.indexOf("blob:") === 0;
    if (a.hasAttribute("download") && isBlob && blobs.has(url)) {
      saveBlob(blobs.get(url), a.getAttribute("download"));
      return true;
    }
    if (a.target === "_blank" && !isBlob) {
      openExternal(url);
      return true;
    }
    return false;
  }

  window.open = function (url) {
    if (url) openExternal(new URL(String(url), document.baseURI).href);
    return null;
  };

  var click = HTMLAnchorElement.prototype.click;
  HTMLAnchorElement.prototype.click = function () {
    if (!handleAnchor(this)) return click.apply(this, arguments);
  };

  document.addEventListener("click", function (event) {
    var a = event.target && event.target.closest ? event.target.closest("a") : null;
    if (a && handleAnchor(a)) event.preventDefault();
  }, true);
})();
)JS");
  return script;
}

}  // namespace norvo
