/*
 * Holds the JavaScript that gives a page its window.__HALVEX_SHELL__ object, as string constants
 * handed out in one array. The core script builds invoke, listen and dispatch around one map of
 * listeners per page. The five plugin scripts then hang thin wrappers on that same object, which
 * turn their arguments into a "plugin:name|command" call through invoke. They return without
 * effect when the object is missing, so the core script has to run first.
 */
#include "platform/shell/page_scripts.h"

namespace hx::shell {
namespace {

// A second run in the same page returns at once, which keeps the listeners already registered. The
// property can't be replaced, but the object itself stays extensible, and the plugin scripts
// depend on that. Without the message channel, JSON calls reject while byte bodies still go out
// through fetch. A failed fetch answer is decoded before it is thrown, so the caller gets the
// error value. Listeners sit in a Set, so a handler added twice for an event runs once; dispatch
// walks a copy and catches each throw, so a handler may unlisten or fail without stopping the
// others.
constexpr std::string_view kCore = R"JS((function () {
  if (window.__HALVEX_SHELL__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvex;
  var listeners = new Map();
  function decodeBase64(text) {
    var bin = atob(text), out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function invoke(cmd, args, options) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var headers = Object.assign({ 'Content-Type': 'application/octet-stream' }, (options && options.headers) || {});
      return fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body: args, headers: headers })
        .then(function (res) {
          var type = res.headers.get('Content-Type') || '';
          var body = type.indexOf('application/json') === 0 ? res.json() : res.arrayBuffer().then(function (b) { return new Uint8Array(b); });
          return body.then(function (value) { if (!res.ok) throw value; return value; });
        });
    }
    if (!channel) return Promise.reject('The host command channel is unavailable');
    return channel.postMessage(JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args })).then(function (text) {
      var reply = JSON.parse(text);
      if (!reply.ok) throw reply.error;
      return reply.bytes !== undefined ? decodeBase64(reply.bytes) : reply.value;
    });
  }
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(function () { set.delete(handler); });
  }
  function dispatch(event, payload) {
    // The page's own host module takes events through its hook as well.
    if (typeof window.__HALVEX_HOST_EVENT__ === 'function') {
      try { window.__HALVEX_HOST_EVENT__({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__HALVEX_SHELL__', {
    value: { invoke: invoke, listen: listen, dispatch: dispatch }, writable: false, configurable: false
  });
})();)JS";

// onOpenUrl passes the handler the bare payload and returns listen's promise of an unlisten
// function. Listeners get no replay of earlier events.
constexpr std::string_view kDeepLink = R"JS((function () {
  var shell = window.__HALVEX_SHELL__;
  if (!shell) return;
  shell.deepLink = {
    getCurrent: function () { return shell.invoke('plugin:deep-link|get_current'); },
    onOpenUrl: function (handler) { return shell.listen('deep-link://new-url', function (e) { handler(e.payload); }); }
  };
})();)JS";

// Also replaces two blocking browser functions with calls that return at once. alert drops a
// rejection, since its caller holds no promise to catch it. confirm gives a promise, so its answer
// must be awaited before it is tested.
constexpr std::string_view kDialog = R"JS((function () {
  var shell = window.__HALVEX_SHELL__;
  if (!shell) return;
  shell.dialog = {
    message: function (message, options) { return shell.invoke('plugin:dialog|message', Object.assign({ message: String(message) }, options || {})); },
    open: function (options) { return shell.invoke('plugin:dialog|open', options || {}); },
    save: function (options) { return shell.invoke('plugin:dialog|save', options || {}); }
  };
  window.alert = function (message) { shell.invoke('plugin:dialog|message', { message: String(message) }).catch(function () {}); };
  window.confirm = function (message) { return shell.invoke('plugin:dialog|confirm', { message: String(message) }); };
})();)JS";

constexpr std::string_view kLog = R"JS((function () {
  var shell = window.__HALVEX_SHELL__;
  if (!shell) return;
  shell.log = {
    log: function (level, message) { return shell.invoke('plugin:log|log', { level: level, message: String(message) }); }
  };
})();)JS";

// The click listener sits on window in the bubbling phase, so a handler on the link itself can
// cancel the click first. closest finds the link when the click lands on a child element.
// Ctrl-clicking an https link goes to openUrl, while a plain click on a link without target _blank
// stays with the web view, as do schemes outside the list.
constexpr std::string_view kOpener = R"JS((function () {
  var shell = window.__HALVEX_SHELL__;
  if (!shell) return;
  shell.opener = {
    openUrl: function (url) { return shell.invoke('plugin:opener|open_url', { url: String(url) }); },
    openPath: function (path) { return shell.invoke('plugin:opener|open_path', { path: String(path) }); },
    revealItemInDir: function (path) { return shell.invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }); }
  };
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    shell.opener.openUrl(url.href).catch(function (err) { console.error(err); });
  });
})();)JS";

constexpr std::string_view kUpdater = R"JS((function () {
  var shell = window.__HALVEX_SHELL__;
  if (!shell) return;
  shell.updater = {
    check: function (options) { return shell.invoke('plugin:updater|check', options || {}); },
    download: function (options) { return shell.invoke('plugin:updater|download', options || {}); },
    install: function (options) { return shell.invoke('plugin:updater|install', options || {}); },
    downloadAndInstall: function (options) { return shell.invoke('plugin:updater|download_and_install', options || {}); }
  };
})();)JS";

}  // namespace

const std::array<std::string_view, 6>& page_scripts() {
  // Built on the first call and shared afterwards; the views point at string literals, so they
  // stay valid for the whole run. A further script also needs the array size raised here and in
  // the header.
  static const std::array<std::string_view, 6> scripts{kCore, kDeepLink, kDialog, kLog, kOpener, kUpdater};
  return scripts;
}

}  // namespace hx::shell
