// Starting and stopping the programs that the browser tests drive: the local
// service stand-in and the launcher's registry behind the loopback bridge,
// each with the settings of the other, and a temporary home for the
// launcher's files.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const API_KEY = 'e2e-api-key-000000000000000000000000000000001';
export const LAUNCHER_KEY = 'E2eLauncherKey00000000000000001';

/** The path of a program that CTest names in the environment. */
export function program(name) {
  const path = process.env[name];
  if (!path) throw new Error(`${name} is not set`);
  return path;
}

/**
 * Starts a program and resolves with it once it has printed `lines` lines.
 * `input`: its standard input is a pipe the test writes to (else none).
 * The lines it prints later gather in `later`; `nextLine(pattern)` waits for one.
 */
export function startProgram(path, args, { env = process.env, lines = 1, input = false } = {}) {
  const child = spawn(path, args, { env, stdio: [input ? 'pipe' : 'ignore', 'pipe', 'inherit'] });
  const got = [];
  const later = [];
  const waiting = new Set();
  const nextLine = (pattern, timeout = 30_000) =>
    new Promise((resolvePromise, reject) => {
      const found = later.findIndex((l) => pattern.test(l));
      if (found >= 0) return resolvePromise(later.splice(found, 1)[0]);
      const timer = setTimeout(() => {
        waiting.delete(waiter);
        reject(new Error(`${path} printed no line matching ${pattern}`));
      }, timeout);
      const waiter = (line) => {
        if (!pattern.test(line)) return false;
        clearTimeout(timer);
        resolvePromise(line);
        return true;
      };
      waiting.add(waiter);
    });
  return new Promise((resolvePromise, reject) => {
    child.once('error', reject);
    child.once('exit', (code, signal) => reject(new Error(`${path} ended early (${code ?? signal})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (got.length < lines) {
        got.push(line);
        if (got.length === lines) resolvePromise({ child, lines: got, nextLine });
        return;
      }
      for (const w of waiting) {
        if (w(line)) {
          waiting.delete(w);
          return;
        }
      }
      later.push(line);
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

/**
 * The stand-in with a generated sample release of `size` in `releaseDir`;
 * resolves with it and its "api_base=... download_base=... manifest_pubkey=..." line read out.
 * `extra`: more of its options. With `control`, `service.control(command)`
 * sends one of its control commands and waits until it is done, and
 * `service.ask(question)` resolves with the number a question answers.
 */
export async function startStandIn(releaseDir, size, { extra = [], control = false } = {}) {
  const service = await startProgram(program('CVX_DEVSERVER'), [
    '--port', '0', '--download-port', '0', '--generate', size, '--release-dir', releaseDir,
    '--api-key', API_KEY, '--launcher-key', LAUNCHER_KEY, ...extra, ...(control ? ['--control'] : []),
  ], { input: control });
  const info = standInInfo(service.lines[0]);
  assert.match(info.manifest_pubkey ?? '', /^[0-9a-f]{64}$/, service.lines[0]);
  const command = async (line) => {
    service.child.stdin.write(`${line}\n`);
    await service.nextLine(new RegExp(`^control: ${line} done$`));
  };
  const ask = async (line) => {
    service.child.stdin.write(`${line}\n`);
    return Number((await service.nextLine(new RegExp(`^control: ${line} done \\d+$`))).split(' ').at(-1));
  };
  return { ...service, info, control: command, ask };
}

/**
 * The bridge against the stand-in `info`, its launcher files under `home`,
 * the folder picker answering `folder`. Resolves with it and its page address.
 */
export async function startBridge(info, home, { downloadBase = info.download_base, folder } = {}) {
  await mkdir(home, { recursive: true });
  // The launcher keeps its settings and the saved install folder under home.
  const env = homeEnv(home);
  const bridge = await startProgram(
    program('CVX_LOOPBACK_BRIDGE'),
    ['--api-base', info.api_base, '--download-base', downloadBase,
      '--relay-base', info.api_base.replace(/^http/, 'ws').replace(/\/api\/v1$/, ''),
      '--api-key', API_KEY, '--launcher-key', LAUNCHER_KEY, '--manifest-pubkey', info.manifest_pubkey,
      ...(folder ? ['--dialog-folder', folder] : [])],
    { env, lines: 2 },
  );
  return { ...bridge, pageUrl: bridge.lines[0] };
}

/**
 * Lets the page reach only `origins` (the bridge, the stand-in) and data
 * addresses; resolves with the list that collects every other address it tried.
 */
export async function localOnly(page, origins) {
  const offsite = [];
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (origins.some((o) => u.startsWith(o)) || u.startsWith('data:')) return route.continue();
    offsite.push(u);
    return route.abort();
  });
  return offsite;
}
