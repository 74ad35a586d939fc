/*
 * Puts together the text of a script from a fixed prologue, an optional extra part and a closing
 * line. The prologue opens a function that returns at once unless the page has the cvx: protocol
 * and the message handler exists. Calls leave through that handler as JSON with an id, and answers
 * enter through window.__cvx_ipc, which settles the promise stored under that id or passes
 * messages with lower ids to the receiver the page has set. Link clicks, alert and confirm are
 * turned into such calls, so confirm yields a promise and not a boolean.
 */
#include "shell/start_scripts.hpp"

namespace cvx::shell {

namespace {

// The shell's own calls use ids from 2^31 up (replies, listeners, channels),
// which the page's counters never reach, so both share the one message
// handler and the one window.__cvx_ipc entry point without mixing answers.
constexpr std::string_view kPrologue = R"JS((() => {
  'use strict';
  if (location.protocol !== 'cvx:' || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.cvx) return;
  const handler = window.webkit.messageHandlers.cvx;
  const OWN = 0x80000000;
  let nextOwn = OWN;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let pageReceive = null;
  const dispatch = (raw) => {
    const msg = typeof raw === 'string' ? JSON.parse(raw) : raw;
    if (msg && typeof msg.id === 'number' && msg.id >= OWN) {
      if (msg.t === 'reply') {
        const call = pending.get(msg.id);
        pending.delete(msg.id);
        if (call) msg.ok ? call.resolve(msg.value) : call.reject(msg.error);
      } else if (msg.t === 'event') {
        const fn = listeners.get(msg.id);
        if (fn) fn(msg.payload, msg.event);
      } else if (msg.t === 'channel') {
        const fn = channels.get(msg.id);
        if (fn) fn(msg.message);
      }
      return;
    }
    if (pageReceive) pageReceive(msg);
  };
  Object.defineProperty(window, '__cvx_ipc', {
    configurable: false,
    enumerable: false,
    get: () => dispatch,
    set: (fn) => { pageReceive = typeof fn === 'function' ? fn : null; },
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = nextOwn++;
    pending.set(id, { resolve, reject });
    handler.postMessage(JSON.stringify({ t: 'invoke', id, cmd, args }));
  });
  const listen = async (event, fn) => {
    const id = nextOwn++;
    listeners.set(id, fn);
    await invoke('plugin:event|listen', { event, handler: id });
    return id;
  };
  const channel = (fn) => {
    const id = nextOwn++;
    channels.set(id, fn);
    return '__CHANNEL__:' + id;
  };

  const OPENABLE = ['http://', 'https://', 'mailto:', 'tel:'];
  // Listens last (on the window, bubbling) so that a page which opens such
  // links itself, and so cancels the click, does not get them opened twice.
  const watchLinks = () => {
    window.addEventListener('click', (e) => {
      if (e.defaultPrevented) return;
      let el = e.target;
      while (el && !(el instanceof HTMLAnchorElement)) el = el.parentElement;
      if (!el) return;
      const href = el.href;
      if (href && el.target === '_blank' && OPENABLE.some((p) => href.startsWith(p))) {
        e.preventDefault();
        invoke('plugin:shell|open', { path: href }).catch((err) => console.error('open failed:', err));
      }
    });
  };
  if (document.readyState === 'interactive' || document.readyState === 'complete') watchLinks();
  else document.addEventListener('DOMContentLoaded', watchLinks);

  window.alert = (message) => { invoke('plugin:dialog|message', { message: String(message) }).catch(() => {}); };
  window.confirm = (message) => invoke('plugin:dialog|confirm', { message: String(message) });
)JS";

// Ends the function that kPrologue opens and calls it. Neither half parses alone, so this has to
// be appended last.
constexpr std::string_view kEpilogue = "\n})();\n";

}  // namespace

std::string start_script(std::string_view extra) {
    std::string s(kPrologue);
    if (!extra.empty()) {
        // The listener is nested in the prologue's function, which is how the extra part reaches
        // invoke, listen and channel. It also means that the prologue's early return skips the
        // extra part.
        s += "  window.addEventListener('load', () => {\n";
        // Inserted word for word, so it must be complete statements with balanced brackets. The
        // surrounding callback is not async, so a bare await is a syntax error.
        s += extra;
        // The line break in front keeps a closing line comment in the extra part from swallowing
        // the brackets.
        s += "\n  });\n";
    }
    s += kEpilogue;
    return s;
}

}  // namespace cvx::shell
