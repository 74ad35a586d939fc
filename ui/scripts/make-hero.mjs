// Draws the two hero backgrounds (night and day ridge landscapes) into
// public/hero-dark.png and public/hero-light.png. Deterministic: the same
// script always writes the same bytes, so the images can be rebuilt at will.
import { deflateSync } from 'node:zlib';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const W = 1792;
const H = 576;
const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'public');

function crc32(buf) {
  let c;
  const table = crc32.table ??= Array.from({ length: 256 }, (_, n) => {
    c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  let crc = 0xffffffff;
  for (const b of buf) crc = table[(crc ^ b) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(rgba) {
  const raw = Buffer.alloc((W * 4 + 1) * H);
  for (let y = 0; y < H; y++) {
    const row = y * (W * 4 + 1);
    raw[row] = 1; // Sub filter: smooth gradients compress well
    for (let x = 0; x < W * 4; x++) {
      const cur = rgba[y * W * 4 + x];
      const left = x >= 4 ? rgba[y * W * 4 + x - 4] : 0;
      raw[row + 1 + x] = (cur - left) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(W, 0);
  ihdr.writeUInt32BE(H, 4);
  ihdr[8] = 8;
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function ridge(seed, base, amp) {
  const r = rng(seed);
  const waves = Array.from({ length: 6 }, (_, i) => ({
    f: (0.002 + r() * 0.004) * (i + 1),
    p: r() * Math.PI * 2,
    a: amp / (i + 1.3),
  }));
  return (x) => base - waves.reduce((s, w) => s + Math.abs(Math.sin(x * w.f + w.p)) * w.a, 0);
}

function draw(theme) {
  const img = new Uint8ClampedArray(W * H * 4);
  const night = theme === 'dark';
  const skyTop = night ? [6, 10, 22] : [120, 170, 220];
  const skyBottom = night ? [18, 52, 72] : [246, 222, 190];
  const glow = night ? [34, 211, 238] : [255, 214, 150];
  const layers = night
    ? [
        { f: ridge(11, 330, 150), c: [20, 34, 52] },
        { f: ridge(23, 420, 130), c: [13, 22, 36] },
        { f: ridge(37, 520, 90), c: [8, 12, 20] },
      ]
    : [
        { f: ridge(11, 330, 150), c: [150, 170, 195] },
        { f: ridge(23, 420, 130), c: [105, 130, 160] },
        { f: ridge(37, 520, 90), c: [70, 92, 118] },
      ];
  const orb = night ? { x: 1400, y: 120, r: 46 } : { x: 1380, y: 150, r: 60 };
  const r = rng(night ? 5 : 9);
  const stars = night ? Array.from({ length: 420 }, () => [r() * W, r() * H * 0.7, 0.3 + r() * 0.7]) : [];

  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      let c = mix(skyTop, skyBottom, Math.pow(y / H, 1.4));
      // Horizon glow around the orb's side of the sky.
      const dg = Math.hypot((x - orb.x) / 900, (y - 380) / 260);
      c = mix(c, glow, clamp(0.35 - dg * 0.3, 0, 0.35));
      // Moon or sun with a soft halo.
      const d = Math.hypot(x - orb.x, y - orb.y);
      const halo = clamp(1 - (d - orb.r) / (orb.r * 3), 0, 1) * (night ? 0.25 : 0.45);
      c = mix(c, night ? [200, 235, 245] : [255, 244, 214], halo);
      if (d < orb.r) {
        let body = clamp(orb.r - d, 0, 1);
        if (night) {
          // Crescent: bite out a second disc.
          const d2 = Math.hypot(x - orb.x - 18, y - orb.y + 10);
          body *= clamp(d2 - orb.r * 0.85, 0, 1);
        }
        c = mix(c, night ? [226, 240, 245] : [255, 250, 235], body);
      }
      for (const layer of layers) {
        const top = layer.f(x);
        const cover = clamp(y - top + 0.5, 0, 1);
        if (cover > 0) {
          const depth = clamp((y - top) / 200, 0, 1);
          c = mix(c, mix(layer.c, night ? [4, 6, 10] : [40, 55, 75], depth * 0.5), cover);
        }
      }
      const i = (y * W + x) * 4;
      img[i] = c[0];
      img[i + 1] = c[1];
      img[i + 2] = c[2];
      img[i + 3] = 255;
    }
  }
  for (const [sx, sy, b] of stars) {
    const x = Math.round(sx);
    const y = Math.round(sy);
    if (y >= layers[0].f(x) - 2) continue;
    const i = (y * W + x) * 4;
    for (let k = 0; k < 3; k++) img[i + k] = clamp(img[i + k] + 255 * b, 0, 255);
  }
  return img;
}

mkdirSync(out, { recursive: true });
for (const theme of ['dark', 'light']) {
  writeFileSync(join(out, `hero-${theme}.png`), png(draw(theme)));
}
