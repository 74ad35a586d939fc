// What every flow needs around the host's late replies and broadcast events:
// one run at a time, and nothing that arrives for a run that has ended. The
// flows keep their state in these guards and timers only, so that a fresh
// window (resetFlows) forgets all of it at once.
import type { Unlisten } from '../../shell/shell';
import { listen } from '../commands';

/** An event's payload or a reply, read field by field: the host's JSON is not trusted to have every key. */
export type Payload = Record<string, unknown>;

/** The number a field holds, else 0. */
export const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
/** The text a field holds, else the empty text. */
export const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** One run of a flow, with the host events it listens to. */
export class Run {
  private ended = false;
  private listening = true;
  private readonly unlisteners: Unlisten[] = [];

  /** True until the run ends: a reply that comes later belongs to no run any more. */
  get live(): boolean {
    return !this.ended;
  }

  /**
   * Hands the payloads of the host's `event` to `handler` until the run ends
   * or stops listening; an event already on its way then is dropped.
   */
  async listen(event: string, handler: (payload: Payload) => void): Promise<void> {
    const unlisten = await listen(event, (e) => {
      if (this.listening) handler((e.payload ?? {}) as Payload);
    });
    this.unlisteners.push(unlisten);
    if (!this.listening) await this.stopListening();
  }

  /** Detaches the run's listeners; the run itself goes on. */
  async stopListening(): Promise<void> {
    this.listening = false;
    await Promise.all(this.unlisteners.splice(0).map((unlisten) => unlisten()));
  }

  /** Ends the run: its listeners go, and `live` turns false. */
  async end(): Promise<void> {
    this.ended = true;
    await this.stopListening();
  }
}

const resettable = new Set<{ reset(): void }>();

/** Lets one run of a flow go at a time. */
export class RunGuard {
  private current: Run | null = null;

  constructor() {
    resettable.add(this);
  }

  get running(): boolean {
    return this.current !== null;
  }

  /**
   * Runs `body` as the flow's one run, and ends the run when it returns;
   * false, without running it, while another run is under way.
   */
  async run(body: (run: Run) => Promise<void>): Promise<boolean> {
    if (this.current) return false;
    const run = new Run();
    this.current = run;
    try {
      await body(run);
    } finally {
      await run.end();
      if (this.current === run) this.current = null;
    }
    return true;
  }

  /** Ends the run under way at once: what it still receives is ignored, and a new run may start. */
  cancel(): void {
    const run = this.current;
    this.current = null;
    void run?.end();
  }

  reset(): void {
    this.cancel();
  }
}

/** A timer of the page's: one pending at a time. */
export class Timer {
  private handle: ReturnType<typeof setTimeout> | null = null;
  private repeating = false;

  constructor() {
    resettable.add(this);
  }

  get pending(): boolean {
    return this.handle !== null;
  }

  /** Runs `fn` once after `ms`, in place of whatever was pending. */
  once(ms: number, fn: () => void): void {
    this.clear();
    this.handle = setTimeout(() => {
      this.handle = null;
      fn();
    }, ms);
  }

  /** Runs `fn` every `ms`, in place of whatever was pending. */
  every(ms: number, fn: () => void): void {
    this.clear();
    this.repeating = true;
    this.handle = setInterval(fn, ms);
  }

  clear(): void {
    if (this.handle !== null) {
      if (this.repeating) clearInterval(this.handle);
      else clearTimeout(this.handle);
    }
    this.handle = null;
    this.repeating = false;
  }

  reset(): void {
    this.clear();
  }
}

/** Forgets every run and timer of the flows, as a fresh window would (tests). */
export function resetFlows(): void {
  for (const r of resettable) r.reset();
}
