// Starting and stopping the programs that the browser tests drive: the
// service stand-in and the loopback bridge.
import { spawn } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

/** The path of a program that CTest names in the environment. */
export function program(name) {
  const path = process.env[name];
  if (!path) throw new Error(`${name} is not set`);
  return path;
}

/** Starts a program and resolves with it once it has printed `lines` lines. */
export function startProgram(path, args, { env = process.env, lines = 1 } = {}) {
  const child = spawn(path, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const got = [];
  return new Promise((resolvePromise, reject) => {
    child.once('error', reject);
    child.once('exit', (code, signal) => reject(new Error(`${path} ended early (${code ?? signal})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      got.push(line);
      if (got.length === lines) resolvePromise({ child, lines: got });
    });
  });
}

export async function stopProgram(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const late = setTimeout(() => child.kill('SIGKILL'), 5000);
  await ended;
  clearTimeout(late);
}

/** The stand-in's first line, "api_base=… download_base=… …", as an object. */
export function standInInfo(line) {
  return Object.fromEntries(line.split(' ').map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
}

/** An environment whose user folders all lie under `home`: never the real user's. */
export function homeEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    ...extra,
  };
}

/** A page of the launcher's window size whose uncaught errors gather in `page.errors`. */
export async function windowPage(browser) {
  const page = await browser.newPage({ viewport: { width: 960, height: 680 } });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

/**
 * Ends what a test started: the browser, then each program (`{ child }`) or
 * relay (`{ close() }`) in the order given, then the temporary folder.
 */
export async function endAll({ browser, started = [], temp }) {
  await browser?.close().catch(() => {});
  for (const s of started) {
    if (s?.child) await stopProgram(s.child);
    else await s?.close();
  }
  if (temp) await rm(temp, { recursive: true, force: true });
}
