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
 * the latest of each run (`runOf`) of those that came during the pace when it
 * ends, in the order of their arrival. What is held is applied before the
 * run's other events (`after`) and before the run's own end (`settle`), so
 * that the stores see the run in its order and end on its final payload. An
 * `urgent` payload (a run's last) is applied at once, also within a pace,
 * after what other runs have held: whatever comes after it in the same batch,
 * a close request among them, finds the run ended.
 */
export class LatestPaced<T> {
  private readonly held = new Map<unknown, T>();
  private waiting = false;

  constructor(
    private readonly apply: (payload: T) => void,
    private readonly pace: (fn: () => void) => void = nextPace,
    private readonly urgent: (payload: T) => boolean = () => false,
    private readonly runOf: (payload: T) => unknown = () => null,
  ) {}

  readonly push = (payload: T): void => {
    if (this.waiting) {
      const run = this.runOf(payload);
      // The run's latest takes the place at the end: held runs go in the order of their latest.
      this.held.delete(run);
      if (this.urgent(payload)) {
        this.flush();
        this.apply(payload);
      } else {
        this.held.set(run, payload);
      }
      return;
    }
    this.waiting = true;
    this.pace(this.paceEnded);
    this.apply(payload);
  };

  /** Applies the payloads held, if any, now. */
  readonly flush = (): void => {
    const held = [...this.held.values()];
    this.held.clear();
    for (const payload of held) this.apply(payload);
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
    if (this.held.size === 0) return;
    // What the pace held is applied as it ends, and a new pace begins.
    this.waiting = true;
    this.pace(this.paceEnded);
    this.flush();
  };
}

/**
 * A run's last progress, as the launcher marks it: also that of a run that
 * failed short of its total. Counts cannot tell: a run's last chunk comes
 * before the files are measured, and its total may still grow.
 */
export const isRunEnd = (p: Payload): boolean => p.final === true;

/** The run a payload reports, as the launcher stamps it; 0 without one. */
export const runOf = (p: Payload): number => num(p.run_id);

/** "download-progress" payloads, applied once a pace per run but each run's end at once. */
export const pacedProgress = (apply: (p: Payload) => void) =>
  new LatestPaced<Payload>(apply, nextPace, isRunEnd, runOf);
