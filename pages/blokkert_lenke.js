// Blocked-link notice, run in a window's page after its navigation filter refused
// a URL. Frames that load the refused host give way to a quiet box; when there is
// none, a banner says the link leads outside for six seconds. The shell fills the
// three values below in as JSON strings, so no text can break out of them.
(function () {
  try {
    var host = __OSTRELIN_HOST__;
    var embedText = __OSTRELIN_EMBED_TEXT__;
    var linkText = __OSTRELIN_LINK_TEXT__;
    var font = "font:14px/1.5 -apple-system,system-ui,sans-serif";

    var replaced = 0;
    var frames = document.querySelectorAll("iframe[src]");
    for (var i = 0; i < frames.length; i++) {
      var frame = frames[i];
      if (String(frame.src).indexOf(host) === -1) continue;
      if (frame.hasAttribute("data-ostrelin-utanfor")) continue;
      frame.setAttribute("data-ostrelin-utanfor", "1");
      var box = document.createElement("div");
      box.textContent = embedText;
      var height = Math.max(frame.offsetHeight || 0, 120);
      box.style.cssText =
        "display:flex;align-items:center;justify-content:center;text-align:center;padding:16px;" +
        "box-sizing:border-box;width:100%;min-height:" + height + "px;background:#F5F5F4;color:#57534E;" +
        "border:1px dashed #A8A29E;border-radius:8px;" + font;
      frame.parentNode.insertBefore(box, frame);
      frame.style.display = "none";
      replaced++;
    }
    if (replaced > 0) return;

    if (document.getElementById("ostrelin-utanfor")) return;
    var banner = document.createElement("div");
    banner.id = "ostrelin-utanfor";
    banner.textContent = linkText + " (" + host + ")";
    banner.style.cssText =
      "position:fixed;top:0;left:0;right:0;z-index:2147483647;background:#7C2D12;color:#fff;" + font +
      ";padding:10px 16px;text-align:center;box-shadow:0 2px 8px rgba(0,0,0,.25)";
    document.body.appendChild(banner);
    setTimeout(function () {
      try {
        if (banner.parentNode) banner.parentNode.removeChild(banner);
      } catch (e) {}
    }, 6000);
  } catch (e) {}
})();
