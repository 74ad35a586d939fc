// The release bundle, which the launcher embeds, carries no fake host: a page
// opened with ?fake=1 must not answer with canned replies. The bundle built
// for the browser tests shows that the marks looked for are the fake's.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';

// Texts only the fake host's code holds.
const FAKE_MARKS = ['__cvxFake', '__CVX_FAKE__', 'not a channel reference', 'No pending update — call check_launcher_update first'];

async function scripts(dir) {
  const out = [];
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true })) {
    if (entry.isFile() && entry.name.endsWith('.js')) out.push(await readFile(join(entry.parentPath ?? entry.path, entry.name), 'utf8'));
  }
  return out.join('\n');
}

function dist(name) {
  const dir = process.env[name];
  if (!dir) throw new Error(`${name} is not set`);
  return dir;
}

describe('interface bundles', () => {
  it('the release bundle holds none of the fake host', async () => {
    const code = await scripts(dist('CVX_UI_DIST'));
    assert.ok(code.length > 0, 'no scripts in the release bundle');
    assert.deepEqual(FAKE_MARKS.filter((m) => code.includes(m)), []);
  });

  it('the browser tests\' bundle holds all of it', async () => {
    const code = await scripts(dist('CVX_UI_FAKE_HOST_DIST'));
    assert.deepEqual(FAKE_MARKS.filter((m) => !code.includes(m)), []);
  });
});
