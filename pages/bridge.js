(function () {
  // One bridge per page: a second run (or a page that defined the name itself)
  // must not add a second listener or a second self-report.
  if (window.ostrelinVexo) return;

  // Looked up on every call: the framework's global may arrive after this script.
  function invoke(command, args) {
    var api = window.__OSTRELIN__;
    if (!api || !api.core) {
      return Promise.reject(new Error("Ostrelin shell IPC is unavailable (framework API missing)"));
    }
    return api.core.invoke(command, args);
  }

  var lockDroppedCallbacks = [];

  window.ostrelinVexo = {
    vexoEnv: "__VEXO_ENV__",
    vexoVersion: "__VEXO_VERSION__",
    vexoSha: "__VEXO_SHA__",
    vexoPlatform: "__VEXO_PLATFORM__",
    beginLockdown: function () { return invoke("begin_lockdown"); },
    endLockdown: function () { return invoke("end_lockdown"); },
    deliverOffline: function (payload) { return invoke("deliver_offline", { payload: payload }); },
    openAuthPopup: function (url) { return invoke("open_popup", { url: url, label: "VexoAuth" }); },
    openResourceWindow: function (url) { return invoke("open_popup", { url: url, label: "Ressurs" }); },
    openVendorWindow: function (id) { return invoke("open_vendor_window", { id: id }); },
    closeVendorWindows: function () { return invoke("close_vendor_windows"); },
    appHasFocus: function () { return invoke("app_has_focus"); },
    closeApp: function () { return invoke("exit_app"); },
    attest: function (testCode, participantId) {
      return invoke("attest_session", { testCode: testCode, participantId: participantId });
    },
    saveTextCopy: function (filename, content) {
      return invoke("save_text_copy", { filename: filename, content: content });
    },
    // Bytes cross the IPC as a plain array of numbers; an ArrayBuffer has no
    // elements of its own, so it is viewed as bytes first.
    saveFileCopy: function (filename, bytes) {
      try {
        var view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
        return invoke("save_file_copy", { filename: filename, bytes: Array.from(view) });
      } catch (e) {
        return Promise.reject(e);
      }
    },
    log: function (msg) { return invoke("log_to_terminal", { msg: msg }); },
    sebStatus: function () { return invoke("seb_status"); },
    launchSeb: function (url) { return invoke("launch_seb", { url: url }); },
    fokusShortMinute: true,
    fokusClockStart: function (durationMinutes, labels) {
      return invoke("fokus_clock_start", { durationMinutes: durationMinutes, labels: labels || null });
    },
    fokusClockState: function () { return invoke("fokus_clock_state"); },
    fokusClockExtend: function () { return invoke("fokus_clock_extend"); },
    fokusClockStop: function () { return invoke("fokus_clock_stop"); },
    fokusClockMove: function (x, y) { return invoke("fokus_clock_move", { x: x, y: y }); },
    fokusClockPanelStrip: function (x, y, width, height) {
      return invoke("fokus_clock_panel_strip", { x: x, y: y, width: width, height: height });
    },
    onLockDropped: function (cb) { lockDroppedCallbacks.push(cb); }
  };

  // Only a framework present now gets a listener; callbacks registered on a page
  // without one are kept but never called.
  var api = window.__OSTRELIN__;
  if (api && api.event) {
    var listening = api.event.listen("lock-dropped", function () {
      for (var i = 0; i < lockDroppedCallbacks.length; i++) {
        try {
          lockDroppedCallbacks[i]();
        } catch (e) {
          // One faulty callback must not keep the others from hearing of the drop.
        }
      }
    });
    if (listening && typeof listening.catch === "function") listening.catch(function () {});
  }

  function warnSelfReport(e) {
    try {
      console.warn("[bridge] IPC self-report failed", e);
    } catch (ignored) {
      // A page without a usable console loses the warning and nothing else.
    }
  }
  // The self-report never throws into the page, whatever the framework does.
  try {
    Promise.resolve(invoke("log_to_terminal", {
      msg: "[bridge] injected env=__VEXO_ENV__ v=__VEXO_VERSION__ on " + location.href
    })).catch(warnSelfReport);
  } catch (e) {
    warnSelfReport(e);
  }
})();
