// A download of small files reports thousands of chunks a second, each event
// carrying the whole state of its run: the stores need only the latest of
// them, once a frame. Writing them for every event kept the page from
// drawing.

import { num, type Payload } from './guard';

/** Calls `fn` once, at the next animation frame; a tenth of a second at most, as a hidden window draws none. */
export function nextFrame(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  setTimeout(run, 100);
}

/**
 * Applies the payloads pushed at most once a frame: the first at once, then
 * the latest of those that came during the frame when it ends. What is held
 * is applied before the run's other events (`after`) and before the run's
 * own end (`settle`), so that the stores see the run in its order and end on
 * its final payload. An `urgent` payload (a run's last) is applied at once,
 * also within a frame: whatever comes after it in the same batch, a close
 * request among them, finds the run ended.
 */
export class LatestPerFrame<T> {
  private held: { payload: T } | null = null;
  private waiting = false;

  constructor(
    private readonly apply: (payload: T) => void,
    private readonly frame: (fn: () => void) => void = nextFrame,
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
    this.frame(this.frameEnded);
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

  private readonly frameEnded = (): void => {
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

/** A run's "download-progress" payloads, applied once a frame but its end at once. */
export const progressPerFrame = (apply: (p: Payload) => void) => new LatestPerFrame<Payload>(apply, nextFrame, isRunEnd);
