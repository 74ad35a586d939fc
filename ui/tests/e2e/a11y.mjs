// What a player with weak eyes or without a mouse meets: the contrast of
// every text the page shows against what lies behind it, and whether the
// element the keyboard has reached shows a ring around it. Shared by the
// tests on the in-page host and those through the loopback bridge.

/** WCAG relative luminance of an sRGB colour given as 0..255 channels. */
export function luminance([r, g, b]) {
  const lin = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** WCAG contrast ratio of two opaque colours. */
export function contrastRatio(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** `fg` (with its alpha, 0..1) laid over the opaque `bg`. */
export function over([r, g, b, a], bg) {
  return [r * a + bg[0] * (1 - a), g * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a)];
}

// Everything but the text itself stays: what is left is what the text is read against.
const HIDE_TEXT = `
  *, *::before, *::after {
    color: transparent !important;
    -webkit-text-fill-color: transparent !important;
    text-shadow: none !important;
    caret-color: transparent !important;
    transition: none !important;
  }
  ::placeholder { color: transparent !important; }
`;

/**
 * Every visible text of the page as the player reads it: its words, its
 * colour with the opacity of its element and their ancestors, whether it
 * counts as large, and the rectangles it covers (clipped to what scrolls
 * into view). Text of a disabled control is left out: WCAG asks no
 * contrast of an inactive control.
 */
/**
 * The colour helpers the in-page measurements share, put on the page as
 * `window.__cvxColours` (functions handed to the page go as source, so they
 * cannot reach this module's own).
 */
function installColours() {
  const parse = (css) => {
    const m = css.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const blend = (c, bg) => [0, 1, 2].map((k) => c[k] * c[3] + bg[k] * (1 - c[3]));
  // The opaque colour behind an element, from the backgrounds of its ancestors.
  const behind = (e) => {
    const layers = [];
    for (let a = e.parentElement; a; a = a.parentElement) {
      const c = parse(getComputedStyle(a).backgroundColor);
      if (c && c[3] > 0) {
        layers.unshift(c);
        if (c[3] >= 1) break;
      }
    }
    let bg = [255, 255, 255];
    for (const c of layers) bg = blend(c, bg);
    return bg;
  };
  window.__cvxColours = { parse, blend, behind };
}

function visibleTexts(scope = null) {
  const { parse } = window.__cvxColours;
  const inScope = (el) => !scope || !!el.closest(scope);
  const viewport = { x: 0, y: 0, w: innerWidth, h: innerHeight };
  const clip = (r, c) => {
    const x = Math.max(r.x, c.x);
    const y = Math.max(r.y, c.y);
    const w = Math.min(r.x + r.w, c.x + c.w) - x;
    const h = Math.min(r.y + r.h, c.y + c.h) - y;
    return w > 0.5 && h > 0.5 ? { x, y, w, h } : null;
  };
  const inactive = (el) => !!el.closest(':disabled, [aria-disabled="true"], [inert]');
  const describe = (el) => {
    const parts = [];
    for (let e = el; e && parts.length < 3 && e !== document.body; e = e.parentElement) {
      const id = e.getAttribute('data-testid');
      parts.unshift(id ? `[${id}]` : `${e.tagName.toLowerCase()}${e.classList.length ? '.' + [...e.classList].join('.') : ''}`);
    }
    return parts.join(' > ');
  };
  // Opacity of the element and every ancestor, and the boxes that clip it.
  const around = (el) => {
    let opacity = 1;
    let box = viewport;
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.visibility === 'hidden' || cs.display === 'none') return null;
      opacity *= Number(cs.opacity);
      if (e !== el && cs.overflow !== 'visible') {
        const r = e.getBoundingClientRect();
        box = clip(box, { x: r.x, y: r.y, w: r.width, h: r.height });
        if (!box) return null;
      }
    }
    return { opacity, box };
  };
  // The overlays (a toast, a tooltip: what is fixed to the window) drawn
  // over part of a text's boxes, by their own boxes: what the player reads
  // there is the overlay, whose texts are measured in their turn, so those
  // pixels are not the text's. Points along each box are hit-tested with
  // every element open to the pointer (see below), so that the hit is what
  // is painted on top.
  const overlayOf = (e) => {
    for (; e; e = e.parentElement) if (getComputedStyle(e).position === 'fixed') return e;
    return null;
  };
  const coversOf = (el, boxes) => {
    const found = new Set();
    for (const r of boxes) {
      const ix = Math.min(2, r.w / 4);
      const iy = Math.min(2, r.h / 4);
      for (const y of [r.y + iy, r.y + r.h / 2, r.y + r.h - iy]) {
        for (let x = r.x + ix; ; x = Math.min(x + 6, r.x + r.w - ix)) {
          const hit = document.elementFromPoint(x, y);
          if (hit && !el.contains(hit) && !hit.contains(el)) {
            const overlay = overlayOf(hit);
            if (overlay && !overlay.contains(el)) found.add(overlay);
          }
          if (x >= r.x + r.w - ix) break;
        }
      }
    }
    return [...found].map((o) => {
      const b = o.getBoundingClientRect();
      return { x: b.x, y: b.y, w: b.width, h: b.height };
    });
  };
  const item = (el, text, colour, rects) => {
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    const weight = Number(cs.fontWeight) || 400;
    const env = around(el);
    if (!env || env.opacity === 0 || !colour) return null;
    const shown = rects.map((r) => clip({ x: r.x, y: r.y, w: r.width, h: r.height }, env.box)).filter(Boolean);
    if (shown.length === 0) return null;
    return {
      text: text.slice(0, 60),
      where: describe(el),
      colour: [colour[0], colour[1], colour[2], colour[3] * env.opacity],
      large: size >= 24 || (size >= 18.66 && weight >= 700),
      rects: shown,
      covers: coversOf(el, shown),
    };
  };

  // A tooltip that lets the pointer through is still drawn over what lies
  // beneath it.
  const hits = document.createElement('style');
  hits.textContent = '*, *::before, *::after { pointer-events: auto !important; }';
  document.head.appendChild(hits);

  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.replace(/\s+/g, ' ').trim();
    const el = n.parentElement;
    if (!text || !el || inactive(el) || !inScope(el) || el.closest('option, script, style, title')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const found = item(el, text, parse(getComputedStyle(el).color), [...range.getClientRects()]);
    if (found) out.push(found);
  }
  // What fields show: their value, or their placeholder while empty.
  for (const el of document.querySelectorAll('input:not([type=checkbox]):not([type=range]):not([type=hidden]), textarea, select')) {
    if (inactive(el) || !inScope(el)) continue;
    const empty = el.tagName !== 'SELECT' && el.value === '';
    const text = el.tagName === 'SELECT' ? el.selectedOptions[0]?.textContent ?? '' : empty ? el.placeholder : el.value;
    if (!text) continue;
    const colour = parse(getComputedStyle(el, empty ? '::placeholder' : null).color);
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    // The text's own band inside the field, clear of its border and padding.
    const inner = {
      x: r.x + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft),
      y: r.y + r.height / 2 - parseFloat(cs.fontSize) / 2,
      width: Math.max(1, Math.min(r.width / 2, r.width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 4)),
      height: parseFloat(cs.fontSize),
    };
    const found = item(el, empty ? `placeholder "${text}"` : text, colour, [inner]);
    if (found) out.push(found);
  }
  hits.remove();
  return out;
}

/**
 * The screenshot's pixels, decoded by a page of the same browser. They come
 * back as base64: as a list of numbers, a window's worth took seconds.
 */
export async function pixels(browser, png) {
  const decoder = await browser.newPage();
  try {
    const { width, height, b64 } = await decoder.evaluate(async (png64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${png64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const bytes = g.getImageData(0, 0, img.width, img.height).data;
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return { width: img.width, height: img.height, b64: btoa(text) };
    }, png.toString('base64'));
    return { width, height, data: Buffer.from(b64, 'base64') };
  } finally {
    await decoder.close();
  }
}

/**
 * Texts whose contrast against what lies behind them is below WCAG AA (4.5:1,
 * 3:1 for large text). Behind a text is what the page shows with every text
 * made transparent; over a picture the worst twentieth of its pixels counts.
 * Where an overlay (a toast, a tooltip) lies over part of a text, those
 * pixels are the overlay's and are left out.
 */
export async function contrastFailures(page, browser, { scope = null } = {}) {
  // Colour changes (the theme's) end before anything is measured.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  // The texts' places are read before the picture and again after it: a page
  // that moved in between (a status arriving, the navbar's items shifting)
  // would set a text against the pixels of its neighbour, so it is taken again.
  await page.evaluate(installColours);
  const places = (texts) => JSON.stringify(texts.map((t) => [t.where, t.text, t.rects]));
  // With a scope, only its box is taken: the texts are all inside it.
  const clip = scope
    ? await page.locator(scope).first().evaluate((el) => {
        const r = el.getBoundingClientRect();
        const x = Math.max(0, Math.floor(r.x));
        const y = Math.max(0, Math.floor(r.y));
        return { x, y, width: Math.max(1, Math.min(innerWidth, Math.ceil(r.right)) - x), height: Math.max(1, Math.min(innerHeight, Math.ceil(r.bottom)) - y) };
      })
    : null;
  let texts;
  let shot;
  for (let attempt = 0; ; attempt++) {
    texts = await page.evaluate(visibleTexts, scope);
    const style = await page.addStyleTag({ content: HIDE_TEXT });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    shot = await page.screenshot(clip ? { clip } : {});
    await style.evaluate((el) => el.remove());
    const settled = places(await page.evaluate(visibleTexts, scope)) === places(texts);
    if (settled) break;
    if (attempt === 10) throw new Error('the page kept moving while its contrast was measured');
    await page.waitForTimeout(100);
  }
  const { width, height, data } = await pixels(browser, shot);
  const dx = clip?.x ?? 0;
  const dy = clip?.y ?? 0;

  const failures = [];
  for (const t of texts) {
    const ratios = [];
    for (const r of t.rects) {
      const x0 = Math.max(0, Math.floor(r.x - dx));
      const y0 = Math.max(0, Math.floor(r.y - dy));
      const x1 = Math.min(width, Math.ceil(r.x - dx + r.w));
      const y1 = Math.min(height, Math.ceil(r.y - dy + r.h));
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          if (t.covers.some((c) => x + dx >= c.x && x + dx < c.x + c.w && y + dy >= c.y && y + dy < c.y + c.h)) continue;
          const i = (y * width + x) * 4;
          const bg = [data[i], data[i + 1], data[i + 2]];
          ratios.push(contrastRatio(over(t.colour, bg), bg));
        }
      }
    }
    if (ratios.length === 0) continue;
    ratios.sort((a, b) => a - b);
    const ratio = ratios[Math.floor(ratios.length * 0.05)];
    const floor = t.large ? 3 : 4.5;
    if (ratio < floor) failures.push(`${t.where} "${t.text}": ${ratio.toFixed(2)}:1 (needs ${floor}:1)`);
  }
  return failures;
}

/**
 * The texts of every control and row that changes under the pointer, read
 * while the pointer is on it: each kind of hover target the page shows (by
 * its element and classes) is hovered once, and what it holds must meet
 * WCAG AA as contrastFailures counts it. `seen` carries the kinds already
 * hovered across views.
 */
export async function hoverContrastFailures(page, browser, seen = new Set()) {
  const targets = await page.evaluate(() => {
    const out = [];
    let n = 0;
    for (const el of document.querySelectorAll('[data-cvx-hover]')) el.removeAttribute('data-cvx-hover');
    for (const el of document.querySelectorAll('button, a[href], [role="tab"], .item-row, .people li, .cell.filled, .char')) {
      if (el.closest(':disabled, [aria-disabled="true"], [inert]')) continue;
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2 || r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) continue;
      const kind = `${el.tagName.toLowerCase()}.${[...el.classList].filter((c) => !c.startsWith('svelte-')).sort().join('.')} in ${
        el.parentElement ? [...el.parentElement.classList].filter((c) => !c.startsWith('svelte-')).join('.') || el.parentElement.tagName.toLowerCase() : ''
      }`;
      el.setAttribute('data-cvx-hover', String(n));
      out.push({ n: n++, kind, name: el.getAttribute('aria-label') ?? el.textContent.trim().slice(0, 30) });
    }
    return out;
  });
  const failures = [];
  for (const t of targets) {
    if (seen.has(t.kind)) continue;
    seen.add(t.kind);
    const scope = `[data-cvx-hover="${t.n}"]`;
    const hovered = await page.locator(scope).hover({ timeout: 2000 }).then(() => true, () => false);
    if (!hovered) continue;
    for (const f of await contrastFailures(page, browser, { scope })) failures.push(`hovering ${t.kind} "${t.name}": ${f}`);
    await page.mouse.move(0, 0);
  }
  return failures;
}

/**
 * Tabs through the page from its top and gives, for each element the
 * keyboard reaches, why its focus cannot be seen: no outline and no ring of
 * shadow, or one whose colour is too faint (3:1) against the page behind it.
 * Stops when focus comes round to an element seen before, or after `limit`.
 */
export async function focusRingFailures(page, limit = 120) {
  await page.evaluate(installColours);
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.getSelection()?.removeAllRanges();
  });
  await page.mouse.click(1, 1);
  const seen = new Set();
  const failures = [];
  let reached = 0;
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      // The ring may be drawn by the element, or by the visible box a hidden
      // control (a switch's check box) stands for.
      const candidates = [el, el.nextElementSibling, el.parentElement].filter(Boolean);
      const { parse, behind } = window.__cvxColours;
      const rings = [];
      for (const c of candidates) {
        const cs = getComputedStyle(c);
        if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1) {
          const colour = parse(cs.outlineColor);
          if (colour && colour[3] > 0) rings.push({ colour, bg: behind(c), kind: 'outline' });
        }
        // A ring of shadow: a box-shadow whose spread draws a line round the box.
        for (const m of cs.boxShadow.matchAll(/(rgba?\([^)]+\))\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+([\d.]+)px\s+([\d.]+)px(\s+inset)?/g)) {
          const spread = Number(m[5]);
          if (spread >= 1 && !m[6]) {
            const colour = parse(m[1]);
            if (colour && colour[3] > 0) rings.push({ colour, bg: behind(c), kind: 'shadow' });
          }
        }
      }
      const id = el.getAttribute('data-testid') ?? el.getAttribute('aria-label') ?? el.textContent.trim().slice(0, 30);
      const r = el.getBoundingClientRect();
      return { name: `${el.tagName.toLowerCase()} "${id}"`, key: `${el.tagName}|${id}|${Math.round(r.x)}|${Math.round(r.y)}`, rings };
    });
    if (!ring) continue;
    if (seen.has(ring.key)) break;
    seen.add(ring.key);
    reached++;
    const best = Math.max(0, ...ring.rings.map((r) => contrastRatio(over(r.colour, r.bg), r.bg)));
    if (ring.rings.length === 0) failures.push(`${ring.name}: no focus ring`);
    else if (best < 3) failures.push(`${ring.name}: focus ring of ${best.toFixed(2)}:1 (needs 3:1)`);
  }
  return { reached, failures };
}

/**
 * Controls a player cannot make out (WCAG 1.4.11, 3:1): a switch whose thumb
 * does not stand out from its track, or which neither stands out from the
 * page; a field whose border does not stand out from what lies around it.
 * Disabled controls are left out.
 */
export async function controlFailures(page) {
  await page.evaluate(installColours);
  const found = await page.evaluate(() => {
    const { parse, blend, behind } = window.__cvxColours;
    const shown = (e) => e.getClientRects().length > 0 && !e.closest(':disabled, [aria-disabled="true"], .disabled');
    const out = [];
    for (const track of document.querySelectorAll('.switch .track')) {
      const input = track.parentElement.querySelector('input');
      if (!shown(track) || input?.disabled) continue;
      const page = behind(track);
      const t = blend(parse(getComputedStyle(track).backgroundColor) ?? [0, 0, 0, 0], page);
      const thumb = blend(parse(getComputedStyle(track.querySelector('.thumb')).backgroundColor), t);
      out.push({ what: `switch "${input?.getAttribute('aria-label')}" ${input?.checked ? 'on' : 'off'}`, pairs: [['thumb on track', thumb, t]], either: [['track', t, page], ['thumb', thumb, page]] });
    }
    for (const field of document.querySelectorAll('.field')) {
      if (!shown(field) || field.disabled) continue;
      const cs = getComputedStyle(field);
      const border = parse(cs.borderTopColor);
      if (!border || parseFloat(cs.borderTopWidth) < 1) continue;
      const around = behind(field);
      out.push({ what: `field "${field.getAttribute('aria-label') ?? field.placeholder}"`, pairs: [['border', blend(border, around), around]], either: [] });
    }
    return out;
  });
  const failures = [];
  for (const c of found) {
    for (const [name, a, b] of c.pairs) {
      const r = contrastRatio(a, b);
      if (r < 3) failures.push(`${c.what}: ${name} at ${r.toFixed(2)}:1 (needs 3:1)`);
    }
    if (c.either.length > 0) {
      const best = Math.max(...c.either.map(([, a, b]) => contrastRatio(a, b)));
      if (best < 3) failures.push(`${c.what}: neither track nor thumb stands out from the page (${best.toFixed(2)}:1)`);
    }
  }
  return failures;
}

/**
 * The sides of the focused element round which its focus ring does not
 * show: the page is taken with the element focused and again without focus,
 * and a side counts as ringed when, along the middle of it, the band just
 * outside it (where a ring 2 px wide at 2 px lies) changed. A scroll box
 * that cuts the ring leaves that side the same in both.
 */
export async function unringedSides(page, browser) {
  const box = await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });
  const pad = 8;
  const x = Math.max(0, Math.floor(box.x) - pad);
  const y = Math.max(0, Math.floor(box.y) - pad);
  const clip = { x, y, width: Math.ceil(box.x + box.w) + pad - x, height: Math.ceil(box.y + box.h) + pad - y };
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await frame();
  const focused = await pixels(browser, await page.screenshot({ clip }));
  await page.evaluate(() => {
    window.__cvxFocused = document.activeElement;
    document.activeElement.blur();
  });
  await frame();
  const plain = await pixels(browser, await page.screenshot({ clip }));
  await page.evaluate(() => window.__cvxFocused.focus());

  const differs = (px, py) => {
    if (px < 0 || py < 0 || px >= focused.width || py >= focused.height) return false;
    const i = (py * focused.width + px) * 4;
    return [0, 1, 2].some((k) => Math.abs(focused.data[i + k] - plain.data[i + k]) > 24);
  };
  const left = box.x - x;
  const top = box.y - y;
  const right = left + box.w;
  const bottom = top + box.h;
  // Along the middle of a side: of each place, whether the band outside it changed.
  const side = (along0, along1, at) => {
    const from = Math.ceil(along0 + (along1 - along0) * 0.2);
    const to = Math.floor(along1 - (along1 - along0) * 0.2);
    let ringed = 0;
    for (let a = from; a <= to; a++) if (at(a)) ringed++;
    return to >= from ? ringed / (to - from + 1) : 0;
  };
  const band = (f) => [1, 2, 3, 4, 5].some(f);
  const sides = {
    top: side(left, right, (a) => band((d) => differs(a, Math.floor(top) - d))),
    bottom: side(left, right, (a) => band((d) => differs(a, Math.ceil(bottom) - 1 + d))),
    left: side(top, bottom, (a) => band((d) => differs(Math.floor(left) - d, a))),
    right: side(top, bottom, (a) => band((d) => differs(Math.ceil(right) - 1 + d, a))),
  };
  return Object.entries(sides)
    .filter(([, ringed]) => ringed < 0.6)
    .map(([name]) => name);
}
