// The relay between a window's page-side script (page_api.js) and the shell: it
// runs in the shell's private script world of the top-level document, the only
// world where the shell's message handler exists. Page scripts and frames never
// run here and cannot reach the handler; the page-side script hands its calls
// over as events of the window's channel, and the relay posts only calls that
// carry the window's key where the envelope puts it, within the shell's sizes.
// Everything else is answered here and never crosses to the shell.
(function () {
  'use strict';
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['__HANDLER__'];
  if (!mh) return;
  var doc = window.document;
  var CHANNEL = '__CHANNEL__', HEAD = '{"s":"__KEY__"';
  var MAX_TEXT = __MAX_TEXT__, MAX_PACKED = __MAX_PACKED__, MAX_PARTS = 64;
  var NO_KEY = 'IPC refused: not from the top-level document', UNREADABLE = 'IPC refused: unreadable message';

  var parts = [], packed = 0, why = '';
  function answer(id, text) {
    doc.dispatchEvent(new CustomEvent(CHANNEL + ':' + id, { detail: text }));
  }
  function refuse(id, text) { answer(id, JSON.stringify({ err: text })); }

  doc.addEventListener(CHANNEL + ':part', function (e) {
    e.preventDefault();
    var part = e.detail;
    if (why) return;
    if (typeof part !== 'string' || parts.length >= MAX_PARTS) {
      why = 'not a call';
    } else if (!parts.length && part.length > MAX_TEXT) {
      why = 'larger than ' + MAX_TEXT + ' bytes';
    } else if (parts.length && (packed += part.length) > MAX_PACKED) {
      why = 'packed bytes larger than ' + MAX_PACKED + ' bytes';
    }
    // A refused message's parts are not kept.
    if (why) parts = [];
    else parts.push(part);
  });

  doc.addEventListener(CHANNEL + ':send', function (e) {
    e.preventDefault();
    var id = e.detail, message = parts, refusal = why;
    parts = [];
    packed = 0;
    why = '';
    if (typeof id !== 'number') return;
    if (refusal) return refuse(id, UNREADABLE + ' (' + refusal + ')');
    if (!message.length) return refuse(id, UNREADABLE + ' (not a call)');
    if (message[0].slice(0, HEAD.length) !== HEAD) return refuse(id, NO_KEY);
    mh.postMessage(message.length === 1 ? message[0] : message).then(
      function (reply) { answer(id, reply); },
      function (error) { refuse(id, 'IPC failed: ' + error); });
  });

  doc.dispatchEvent(new CustomEvent(CHANNEL + ':ready'));
})();
