// An in-page host for unit tests and the fast browser tests. It speaks the
// same JSON messages as the real host, so the page's codec is exercised too.
import type { InvokeMessage, Shell, Transport } from './shell';

export type FakeHandler = (args: Record<string, unknown>, host: FakeHost) => unknown;

interface Held {
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** Thrown (or rejected) by a handler to make the call fail with exactly this text. */
export class FakeError {
  constructor(readonly error: unknown) {}
}

export class FakeHost implements Transport {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly handlers = new Map<string, FakeHandler>();
  /** Listener id -> event name. */
  readonly listeners = new Map<number, string>();
  private readonly held = new Map<string, Held[]>();
  private readonly holding = new Set<string>();
  private shell: Shell | null = null;

  attach(shell: Shell): void {
    this.shell = shell;
  }

  on(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answer `cmd` with this value (or fail with `error` when given). */
  reply(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  fail(cmd: string, error: unknown): this {
    return this.on(cmd, () => {
      throw new FakeError(error);
    });
  }

  /** Calls of `cmd` wait from now on until `release` settles them, oldest first. */
  hold(cmd: string): this {
    this.holding.add(cmd);
    return this;
  }

  heldCount(cmd: string): number {
    return this.held.get(cmd)?.length ?? 0;
  }

  /** Settles the oldest held call of `cmd`; `outcome.error` makes it fail. */
  release(cmd: string, outcome: { value?: unknown; error?: unknown } = {}): void {
    const queue = this.held.get(cmd);
    const call = queue?.shift();
    if (!call) throw new Error(`no held call of ${cmd}`);
    if ('error' in outcome) call.reject(new FakeError(outcome.error));
    else call.resolve(outcome.value ?? null);
  }

  /** Stop holding; calls already held stay held until released. */
  unhold(cmd: string): void {
    this.holding.delete(cmd);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listenerCount(event: string): number {
    let n = 0;
    for (const e of this.listeners.values()) if (e === event) n++;
    return n;
  }

  /** Broadcasts an event to every listener of that name, as the host does. */
  emit(event: string, payload: unknown): void {
    for (const [id, name] of [...this.listeners]) {
      if (name === event) this.deliver({ t: 'event', id, event, payload });
    }
  }

  /** Sends a message on the channel given to a command as `__CHANNEL__:<n>`. */
  sendChannel(ref: unknown, message: unknown): void {
    const m = /^__CHANNEL__:(\d+)$/.exec(String(ref));
    if (!m) throw new Error(`not a channel reference: ${String(ref)}`);
    this.deliver({ t: 'channel', id: Number(m[1]), message });
  }

  send(text: string): void {
    const msg = JSON.parse(text) as InvokeMessage;
    // Copy through JSON as a real transport would.
    const args = (msg.args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd: msg.cmd, args });
    queueMicrotask(() => void this.handle(msg.id, msg.cmd, args));
  }

  private async handle(id: number, cmd: string, args: Record<string, unknown>): Promise<void> {
    try {
      const value = await this.run(cmd, args);
      this.deliver({ t: 'reply', id, ok: true, value: value === undefined ? null : value });
    } catch (e) {
      const error = e instanceof FakeError ? e.error : String(e);
      this.deliver({ t: 'reply', id, ok: false, error });
    }
  }

  private run(cmd: string, args: Record<string, unknown>): unknown {
    if (cmd === 'plugin:event|listen') {
      this.listeners.set(Number(args.handler), String(args.event));
      return args.handler;
    }
    if (cmd === 'plugin:event|unlisten') {
      this.listeners.delete(Number(args.eventId));
      return null;
    }
    if (this.holding.has(cmd)) {
      return new Promise((resolve, reject) => {
        const queue = this.held.get(cmd) ?? [];
        queue.push({ args, resolve, reject });
        this.held.set(cmd, queue);
      });
    }
    const handler = this.handlers.get(cmd);
    if (!handler) throw new FakeError(`Command ${cmd} not found`);
    return handler(args, this);
  }

  private deliver(message: unknown): void {
    // Through JSON text, like every real transport.
    this.shell?.receive(JSON.stringify(message));
  }
}

/** A 1 x 1 transparent PNG, what the launcher answers for an item without icon. */
export const PLACEHOLDER_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

/** The launcher's own settings record with no installation found. */
export function fakeSettings(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    installPath: '',
    mipMapping: 'Default',
    windowWidth: 1024,
    windowHeight: 768,
    bgResW: 2048,
    bgResH: 2048,
    sound: true,
    envAnimation: 1,
    consoleKey: 'Tilde',
    screenshotToScreenRes: false,
    gamma: 50,
    bumpMapping: true,
    textures: 'High',
    mapCompression: true,
    hardwareMouse: true,
    maxSounds: 20,
    windowMode: 'Windowed',
    fonts: 'Uncompressed',
    menuResW: 1024,
    menuResH: 768,
    graphicsStabilization: false,
    maintainAspectRatio: true,
    p2pEnabled: false,
    uploadLimit: 0,
    language: 'English',
    openingMovie: false,
    gamepadEnabled: false,
    xinput: false,
    forceFeedback: true,
    pivotOverlays: {},
    ...overrides,
  };
}

/**
 * Answers that make a plausible launcher: logged out, game not installed,
 * server online. Tests override what they need.
 */
export function installDefaultHandlers(host: FakeHost): FakeHost {
  const defaults: Record<string, FakeHandler> = {
    'plugin:app|version': () => '1.4.2',
    'plugin:window|minimize': () => null,
    'plugin:window|toggle_maximize': () => null,
    'plugin:window|close': (_a, h) => {
      h.emit('cvx://close-requested', null);
      return null;
    },
    'plugin:window|destroy': () => null,
    'plugin:window|start_dragging': () => null,
    'plugin:dialog|open': () => '/games/Corvantis',
    'plugin:dialog|confirm': () => false,
    'plugin:dialog|message': () => null,
    'plugin:shell|open': () => null,
    check_launcher_update: () => ({ update_available: false, version: null }),
    auto_login: () => ({ success: false, username: '', game_username: '', email: '', error: null }),
    login: () => ({ success: false, username: '', game_username: '', email: '', error: 'Invalid email or password.' }),
    logout: () => null,
    get_server_status: () => ({ online: true, playerCount: 1234, version: 'live' }),
    api_get_public: () => [],
    api_get: () => [],
    get_install_status: () => ({ installed: false, install_path: null, files_verified: false }),
    get_disk_space: () => ({ available_bytes: 100 * 2 ** 30, required_bytes: 10 * 2 ** 30 }),
    start_install: () => null,
    verify_files: () => ({ repaired_files: 0 }),
    refresh_curated_addons: () => null,
    sync_addons: () => ({ downloaded: 0, up_to_date: 3, failed: 0 }),
    check_for_game_update: () => ({ update_available: false, files_to_update: 0, download_size: 0 }),
    get_settings: () => fakeSettings(),
    save_settings: () => null,
    check_file_exists: () => false,
    run_executable: () => null,
    sync_gamepad_from_registry: () => null,
    stop_p2p: () => null,
    open_folder: () => null,
    'plugin:path|resolve_directory': (a) => {
      if (a.directory !== 17) throw new FakeError(`Unknown directory ${String(a.directory)}`);
      return '/home/player/.local/share/net.corvantis.launcher/logs';
    },
    scan_extensions: (a) => ({ addons: [], plugins: [], loader: a.loader }),
    toggle_addon: () => null,
    api_post: () => null,
    api_delete: () => null,
    get_slot_bg: () => PLACEHOLDER_PNG,
    get_item_icons_batch: (a) =>
      Object.fromEntries((Array.isArray(a.itemIds) ? a.itemIds : []).map((id) => [String(id), PLACEHOLDER_PNG])),
    start_p2p: () => ({ active: true, peer_id: 'p', peer_count: 0, upload_speed_bps: 0, download_speed_bps: 0, total_uploaded: 0, total_downloaded_from_peers: 0 }),
    get_p2p_status: () => ({ active: false, peer_id: null, peer_count: 0, upload_speed_bps: 0, download_speed_bps: 0, total_uploaded: 0, total_downloaded_from_peers: 0 }),
    get_game_credentials: () => ({ username: 'player', password: 'secret' }),
    launch_and_exit: () => null,
    install_launcher_update: () => {
      throw new FakeError('No pending update — call check_launcher_update first');
    },
  };
  for (const [cmd, fn] of Object.entries(defaults)) if (!host.handlers.has(cmd)) host.on(cmd, fn);
  return host;
}
