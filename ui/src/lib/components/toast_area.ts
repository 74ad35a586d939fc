// Every toast of the window shows in one place: centred over the bottom of
// the page, clear of the status bar. A page's own toast is moved there, so
// that it never lies over the bar, and it stacks with the window's toast
// when both show.

export const TOAST_AREA_ID = 'toast-area';

/** Moves a page's toast into the window's toast area while it shows. */
export function inToastArea(node: HTMLElement): { destroy(): void } {
  document.getElementById(TOAST_AREA_ID)?.append(node);
  return {
    destroy() {
      node.remove();
    },
  };
}
