import { Shell, type Transport } from './shell';
import { FakeHost, installDefaultHandlers } from './fake';

// Whether this bundle carries the in-page fake host (vite.config.ts): never a
// release bundle, where the fake and its canned replies are left out.
declare const __CVX_FAKE_HOST__: boolean;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { cvx?: { postMessage(text: string): void } } };
    __cvx_ipc?: (message: unknown) => void;
    /** Set before the app loads to run it against an in-page host. */
    __CVX_FAKE__?: { setup?: (host: FakeHost) => void } | true;
    /** The in-page host, exposed so a test can drive it. */
    __cvxFake?: FakeHost;
  }
}

let current: Shell | null = null;

export function setShell(shell: Shell): void {
  current = shell;
}

export function getShell(): Shell {
  if (!current) throw new Error('shell not connected');
  return current;
}

/** The web view's own message handler, installed by the launcher window. */
export function connectNative(win: Window): Shell {
  const handler = win.webkit!.messageHandlers!.cvx!;
  const shell = new Shell({ send: (text) => handler.postMessage(text) });
  win.__cvx_ipc = (message) => shell.receive(message);
  return shell;
}

// The bridge carries the player's password and tokens: only a bridge on this
// machine is acceptable, whatever the address bar says.
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function isLoopbackBridge(url: string): boolean {
  try {
    const u = new URL(url);
    return (u.protocol === 'ws:' || u.protocol === 'wss:') && LOOPBACK_HOSTS.has(u.hostname);
  } catch {
    return false;
  }
}

/** The browser tests' transport: the same messages over a loopback WebSocket. */
export function connectWebSocket(url: string): Shell {
  const socket = new WebSocket(url);
  const queue: string[] = [];
  const transport: Transport = {
    send(text) {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) queue.push(text);
      else throw 'IPC bridge is closed';
    },
  };
  const shell = new Shell(transport);
  socket.addEventListener('open', () => {
    for (const text of queue.splice(0)) socket.send(text);
  });
  socket.addEventListener('message', (ev) => {
    if (typeof ev.data === 'string') shell.receive(ev.data);
  });
  socket.addEventListener('close', () => shell.failPending('IPC bridge is closed'));
  return shell;
}

export function connectFake(host: FakeHost): Shell {
  const shell = new Shell(host);
  host.attach(shell);
  return shell;
}

/** Picks the transport for this page: native web view, loopback bridge, or the in-page fake. */
export function connect(win: Window = window): Shell {
  const query = new URLSearchParams(win.location.search);
  let shell: Shell;
  if (win.webkit?.messageHandlers?.cvx) {
    shell = connectNative(win);
  } else if (query.has('bridge') && isLoopbackBridge(query.get('bridge')!)) {
    shell = connectWebSocket(query.get('bridge')!);
  } else if (__CVX_FAKE_HOST__ && (win.__CVX_FAKE__ || query.get('fake') === '1')) {
    const host = installDefaultHandlers(new FakeHost());
    const cfg = win.__CVX_FAKE__;
    if (cfg && cfg !== true && typeof cfg.setup === 'function') cfg.setup(host);
    win.__cvxFake = host;
    shell = connectFake(host);
  } else {
    // Outside the launcher and without a test harness there is no host:
    // every call fails with one plain text, and the page still draws.
    shell = new Shell({
      send() {
        throw 'No launcher host';
      },
    });
  }
  setShell(shell);
  return shell;
}
