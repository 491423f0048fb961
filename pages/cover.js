// The resource window's cover script: runs at the start of every page load in
// "Ressurs", before the page's own scripts. It tells the shell when the page
// wants the whole screen ("1") and when it lets go ("0"), and sends a few
// diagnostic lines ("log:..."). The shell then pins or releases the window.
(function () {
  'use strict';
  if (window.__ostrelinCoverInstalled) return;
  window.__ostrelinCoverInstalled = true;

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrelinCover;
  function send(text) {
    try {
      if (handler) handler.postMessage(text);
    } catch (e) {}
  }

  // The word trainer finds no native full-screen interface; the cover still
  // follows its quiz container.
  if (/\/vokabilon\//.test(location.pathname)) {
    try { delete Element.prototype.requestFullscreen; } catch (e) {}
    try { delete Element.prototype.webkitRequestFullscreen; } catch (e) {}
  }

  function nativeOn() {
    return !!(document.fullscreenElement || document.webkitFullscreenElement);
  }

  function diag(event) {
    try {
      send('log:' + event.type + ' vis=' + document.visibilityState + ' focus=' + document.hasFocus() +
           ' fs=' + nativeOn());
    } catch (e) {}
  }
  window.addEventListener('blur', diag, true);
  window.addEventListener('focus', diag, true);
  document.addEventListener('visibilitychange', diag, true);
  document.addEventListener('fullscreenchange', diag, true);

  var quizWasOn = false;
  var nativeWasOn = false;
  var last = null;

  function post(on) {
    if (on === last) return;
    last = on;
    send(on ? '1' : '0');
  }

  function quizOn() {
    var el = document.getElementById('exercise-container');
    return !!el && el.classList.contains('fixed') && !el.classList.contains('hidden');
  }

  function sync() {
    var quiz = quizOn();
    var native = nativeOn();
    if (native) nativeWasOn = true;
    if (quiz || native) {
      post(true);
    } else if (quizWasOn || nativeWasOn) {
      nativeWasOn = false;
      post(false);
    }
    quizWasOn = quiz;
  }

  function wrap(proto, name, after) {
    var original = proto[name];
    if (typeof original !== 'function') return;
    proto[name] = function () {
      var result = original.apply(this, arguments);
      after();
      return result;
    };
  }
  wrap(Element.prototype, 'requestFullscreen', function () { post(true); });
  wrap(Element.prototype, 'webkitRequestFullscreen', function () { post(true); });
  wrap(Document.prototype, 'exitFullscreen', sync);
  wrap(Document.prototype, 'webkitExitFullscreen', sync);

  document.addEventListener('fullscreenchange', sync);
  document.addEventListener('webkitfullscreenchange', sync);

  // Every page load begins with "0": a window covered for the last page is released.
  post(false);

  function watch() {
    new MutationObserver(sync).observe(document.documentElement,
                                       { attributes: true, subtree: true, attributeFilter: ['class'] });
    sync();
  }
  if (document.documentElement) watch();
  else document.addEventListener('DOMContentLoaded', watch);
})();
