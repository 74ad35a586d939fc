// The page's only way to the host. Every transport carries the same JSON
// messages; only how a text gets across differs (web view message handler,
// loopback WebSocket, or an in-page fake for tests).

export type HostMessage =
  | { t: 'reply'; id: number; ok: true; value: unknown }
  | { t: 'reply'; id: number; ok: false; error: unknown }
  | { t: 'event'; id: number; event: string; payload: unknown }
  | { t: 'channel'; id: number; message: unknown };

export interface InvokeMessage {
  t: 'invoke';
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/** Carries page-to-host texts; host-to-page messages come back through `Shell.receive`. */
export interface Transport {
  send(text: string): void;
}

export type Unlisten = () => Promise<void>;
export type EventHandler = (event: { event: string; id: number; payload: unknown }) => void;

const CHANNEL_PREFIX = '__CHANNEL__:';

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

/** A one-way pipe from the host to a page handler, passed to a command as an argument. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; the host may still send, the messages are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  toString(): string {
    return this.toJSON();
  }
}

export class Shell {
  private nextCallId = 1;
  private nextListenerId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private readonly listeners = new Map<number, EventHandler>();

  constructor(private readonly transport: Transport) {}

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextCallId++;
    const message: InvokeMessage = { t: 'invoke', id, cmd, args };
    let text: string;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport.send(text);
      } catch (e) {
        this.pending.delete(id);
        reject(String(e));
      }
    });
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    const listenerId = this.nextListenerId++;
    this.listeners.set(listenerId, handler);
    try {
      await this.invoke('plugin:event|listen', { event, handler: listenerId });
    } catch (e) {
      this.listeners.delete(listenerId);
      throw e;
    }
    let ended = false;
    return async () => {
      if (ended) return;
      ended = true;
      // Stop delivering at once: events already on their way must not reach
      // a flow that has moved on.
      this.listeners.delete(listenerId);
      await this.invoke('plugin:event|unlisten', { event, eventId: listenerId }).catch(() => {});
    };
  }

  /**
   * Entry point for every host-to-page message, whatever the transport: one
   * message, or several in their order as one array (what the host had
   * queued). A handler that throws does not keep the rest from the others.
   */
  receive(raw: unknown): void {
    let msg: HostMessage | HostMessage[];
    try {
      msg = (typeof raw === 'string' ? JSON.parse(raw) : raw) as HostMessage | HostMessage[];
    } catch {
      console.error('IPC: unreadable message from host');
      return;
    }
    if (!Array.isArray(msg)) return this.deliver(msg);
    for (const m of msg) {
      try {
        this.deliver(m);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  private deliver(msg: HostMessage): void {
    if (!msg || typeof msg !== 'object') return;
    switch (msg.t) {
      case 'reply': {
        const call = this.pending.get(msg.id);
        if (!call) return;
        this.pending.delete(msg.id);
        if (msg.ok) call.resolve(msg.value);
        else call.reject(msg.error);
        return;
      }
      case 'event': {
        const handler = this.listeners.get(msg.id);
        if (handler) handler({ event: msg.event, id: msg.id, payload: msg.payload });
        return;
      }
      case 'channel': {
        const channel = channels.get(msg.id);
        if (channel) channel.onmessage(msg.message);
        return;
      }
    }
  }

  /** Rejects every call still waiting, e.g. when the transport went away. */
  failPending(reason: string): void {
    for (const [, call] of this.pending) call.reject(reason);
    this.pending.clear();
  }
}
