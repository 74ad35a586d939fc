// Where the keyboard goes, the player must see it. Chromium scrolls a
// focused element into view only when none of it shows: one that a scroll
// box cuts (the last news card under the strip's edge, a container at the
// bottom of the page) stays cut, its focus ring with it. So every element
// the keyboard reaches is brought wholly into view, with the room its ring
// takes round it (the scroll margin of `:focus-visible` in app.css).

/** Brings the element focused from the keyboard wholly into view, in every box that scrolls it. */
export function revealFocus(e: FocusEvent): void {
  const el = e.target;
  if (!(el instanceof Element) || !el.matches(':focus-visible')) return;
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}
