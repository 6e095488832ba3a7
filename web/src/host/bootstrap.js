// The page's first script, inlined into index.html and run while the page is
// parsed, before the main module: the start-up log bridge, the interactive
// mark that removes the splash, console and error forwarding, the heartbeat
// and the stall warning. Plain script: it must run before any module.
(function (win) {
  var doc = win.document;
  var DETAILS_LIMIT = 20000;
  var STALL_MS = 20000;
  var marked = false;

  function navigationMs() {
    return Math.round(win.performance && win.performance.now ? win.performance.now() : 0);
  }

  // An error gives "<name>: <message>" and its stack, a text stays as it is,
  // anything else its JSON (or plain string when JSON fails).
  function textForm(value) {
    if (value instanceof Error) return (value.name + ": " + value.message + "\n" + (value.stack || "")).trim();
    if (typeof value === "string") return value;
    try {
      var json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      return String(value);
    }
  }

  function log(level, message, details) {
    var shell = win.__HALVEX_SHELL__;
    if (!shell || typeof shell.invoke !== "function") return;
    var text = arguments.length < 3 || details === undefined ? null : textForm(details).slice(0, DETAILS_LIMIT);
    try {
      var pending = shell.invoke("frontend_startup_log", { level: level, message: String(message), details: text });
      if (pending && typeof pending.catch === "function") pending.catch(function () {});
    } catch (e) {
      // The log never breaks the page.
    }
  }

  win.__HALVEX_STARTUP_LOG__ = log;
  win.__HALVEX_MARK_INTERACTIVE__ = function (route) {
    if (marked) return;
    marked = true;
    var shell = doc.getElementById("halvex-boot-shell");
    if (shell && shell.parentNode) shell.parentNode.removeChild(shell);
    log("info", "interactive route committed", { route: route, navigationMs: navigationMs() });
  };

  ["error", "warn"].forEach(function (level) {
    var original = win.console[level];
    win.console[level] = function () {
      original.apply(win.console, arguments);
      var parts = [];
      for (var i = 0; i < arguments.length; i++) parts.push(textForm(arguments[i]));
      log(level, "console." + level, parts.join(" | "));
    };
  });

  win.addEventListener("error", function (e) {
    log("error", "uncaught window error", {
      message: e.message,
      filename: e.filename,
      line: e.lineno,
      column: e.colno,
      error: e.error === undefined ? null : textForm(e.error),
    });
  });
  win.addEventListener("unhandledrejection", function (e) {
    log("error", "unhandled promise rejection", e.reason);
  });

  log("info", "frontend bootstrap started", String(win.location.href));

  win.setTimeout(function () {
    log("info", "frontend event loop heartbeat after 1 second");
  }, 1000);

  win.setTimeout(function () {
    if (marked) return;
    var shell = doc.getElementById("halvex-boot-shell");
    if (shell) shell.classList.add("boot-stalled");
    log("warn", "boot shell still visible after startup timeout", { navigationMs: navigationMs() });
  }, STALL_MS);

  var root = doc.getElementById("root");
  if (!root) {
    log("error", "root DOM element is missing before frontend import");
    return;
  }
  var watcher = new win.MutationObserver(function () {
    if (!root.childNodes.length) return;
    watcher.disconnect();
    log("info", "interface committed its first content to #root", {
      childNodes: root.childNodes.length,
      textPreview: (root.textContent || "").slice(0, 200),
      navigationMs: navigationMs(),
    });
  });
  watcher.observe(root, { childList: true, subtree: true });
})(window);
