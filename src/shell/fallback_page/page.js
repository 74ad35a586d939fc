// The page a launcher built without its interface shows: it talks to the
// launcher over the same messages the interface uses.
const pending = new Map();
const listeners = new Map();
const channels = new Map();
let nextId = 1;

function transport() {
  const native = window.webkit?.messageHandlers?.cvx;
  if (native) return (text) => native.postMessage(text);
  const bridge = new URLSearchParams(location.search).get('bridge');
  if (bridge) {
    const socket = new WebSocket(bridge);
    const queue = [];
    socket.addEventListener('open', () => queue.splice(0).forEach((t) => socket.send(t)));
    // One message, or what the launcher had queued as one array.
    socket.addEventListener('message', (ev) => [JSON.parse(ev.data)].flat().forEach(receive));
    return (text) => (socket.readyState === WebSocket.OPEN ? socket.send(text) : queue.push(text));
  }
  return () => {
    throw 'No launcher host';
  };
}

function receive(msg) {
  if (msg.t === 'reply') {
    const call = pending.get(msg.id);
    pending.delete(msg.id);
    if (call) (msg.ok ? call.resolve : call.reject)(msg.ok ? msg.value : msg.error);
  } else if (msg.t === 'event') {
    listeners.get(msg.id)?.(msg.payload, msg.event);
  } else if (msg.t === 'channel') {
    channels.get(msg.id)?.(msg.message);
  }
}
window.__cvx_ipc = receive;
const send = transport();

function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    send(JSON.stringify({ t: 'invoke', id, cmd, args }));
  });
}

async function listen(event, handler) {
  const id = nextId++;
  listeners.set(id, handler);
  await invoke('plugin:event|listen', { event, handler: id });
  return id;
}

function channel(handler) {
  const id = nextId++;
  channels.set(id, handler);
  return `__CHANNEL__:${id}`;
}

const show = (id, text) => (document.getElementById(id).textContent = text);

invoke('plugin:app|version').then((v) => show('version', v), (e) => show('version', String(e)));
invoke('is_update_deferred').then(
  (v) => show('command', `is_update_deferred answered ${JSON.stringify(v)}`),
  (e) => show('command', String(e)),
);
listen('cvx://close-requested', () => {
  show('events', 'close requested');
  invoke('plugin:window|destroy');
});
const received = [];
invoke('install_launcher_update', {
  onEvent: channel((m) => {
    received.push(m);
    show('channel', JSON.stringify(received));
  }),
}).catch((e) => show('channel', `install_launcher_update: ${e}`));

document.getElementById('minimize').addEventListener('click', () => invoke('plugin:window|minimize'));
document.getElementById('maximize').addEventListener('click', () => invoke('plugin:window|toggle_maximize'));
document.getElementById('close').addEventListener('click', () => invoke('plugin:window|close'));
document.querySelector('[data-drag]').addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.target === e.currentTarget) invoke('plugin:window|start_dragging');
});
