// A download of small files reports thousands of chunks a second, each event
// carrying the whole state of its run: the stores need only the latest of
// them, a few times a second. Writing them for every event kept the page
// from drawing; writing them every frame still had the window lay out, paint
// and composite the status bar sixty times a second, which cost an install
// of small files a core of the machine it shares with the launcher.

import { num, type Payload } from './guard';

/** How often at most a run's progress reaches the stores: five times a second reads as live. */
export const PROGRESS_PACE_MS = 200;

/** Calls `fn` once, a pace from now. */
export function nextPace(fn: () => void): void {
  setTimeout(fn, PROGRESS_PACE_MS);
}

/**
 * Applies the payloads pushed at most once a pace: the first at once, then
 * the latest of those that came during the pace when it ends. What is held
 * is applied before the run's other events (`after`) and before the run's
 * own end (`settle`), so that the stores see the run in its order and end on
 * its final payload. An `urgent` payload (a run's last) is applied at once,
 * also within a pace: whatever comes after it in the same batch, a close
 * request among them, finds the run ended.
 */
export class LatestPaced<T> {
  private held: { payload: T } | null = null;
  private waiting = false;

  constructor(
    private readonly apply: (payload: T) => void,
    private readonly pace: (fn: () => void) => void = nextPace,
    private readonly urgent: (payload: T) => boolean = () => false,
  ) {}

  readonly push = (payload: T): void => {
    if (this.waiting) {
      if (this.urgent(payload)) {
        this.held = null;
        this.apply(payload);
      } else {
        this.held = { payload };
      }
      return;
    }
    this.waiting = true;
    this.pace(this.paceEnded);
    this.apply(payload);
  };

  /** Applies the payload held, if any, now. */
  readonly flush = (): void => {
    const held = this.held;
    this.held = null;
    if (held) this.apply(held.payload);
  };

  /** `handler`, once what is held has been applied. */
  after<A>(handler: (arg: A) => void): (arg: A) => void {
    return (arg) => {
      this.flush();
      handler(arg);
    };
  }

  /** Waits for `call`, then applies what is held before the caller goes on, whatever the outcome. */
  async settle<V>(call: Promise<V>): Promise<V> {
    try {
      return await call;
    } finally {
      this.flush();
    }
  }

  private readonly paceEnded = (): void => {
    this.waiting = false;
    const held = this.held;
    this.held = null;
    if (held) this.push(held.payload);
  };
}

/** A run's last progress: every chunk done. */
export const isRunEnd = (p: Payload): boolean => {
  const total = num(p.total_chunks);
  return total > 0 && num(p.completed_chunks) >= total;
};

/** A run's "download-progress" payloads, applied once a pace but its end at once. */
export const pacedProgress = (apply: (p: Payload) => void) => new LatestPaced<Payload>(apply, nextPace, isRunEnd);
