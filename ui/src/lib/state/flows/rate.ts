// How a run's "download-progress" events read as speed, time left and
// stall. The launcher sends one at least every second while a run lasts;
// while no byte arrives its speed falls to 0, and the run is shown stalled
// rather than with the last speed and a time left that never comes.
import { formatEta, formatSpeed } from '../format';
import { num, type Payload } from './guard';

export interface Rate {
  speed: string;
  eta: string;
  stalled: boolean;
}

/** One run's reading of its events; the first is the run's opening, which has no speed yet. */
export class RateReader {
  private opened = false;

  read(p: Payload): Rate {
    const total = num(p.total_chunks);
    const done = total > 0 && num(p.completed_chunks) >= total;
    const bps = num(p.speed_bps);
    const stalled = this.opened && !done && bps <= 0;
    this.opened = true;
    if (stalled) return { speed: '', eta: '', stalled };
    return { speed: formatSpeed(bps), eta: formatEta(num(p.eta_seconds)), stalled };
  }

  /** The next event opens a run of its own (a verify's repair after its check). */
  restart(): void {
    this.opened = false;
  }
}

/**
 * The figures a run shows before its first event. A run started again after
 * one that failed shows none of that one's: its percent, a speed and time
 * left that no longer hold, its file.
 */
export const openingFigures = () => ({ progress: 0, speed: '', eta: '', currentFile: '', stalled: false });

/** A verify's events while it hashes the files on disk, before any download. */
export const isChecking = (p: Payload): boolean => p.phase === 'checking';
