// What the whole page shows besides the flows' own stores: its theme and its
// one toast.
import { themeStore, toastStore } from '../stores.svelte';
import { Timer } from './guard';

const toastTimer = new Timer();

export function toggleTheme(): void {
  themeStore.theme = themeStore.theme === 'dark' ? 'light' : 'dark';
}

/** The toast has one slot: a new message replaces the one shown, for its own duration. */
export function showToast(message: string, isError = false, durationMs = 6000): void {
  toastStore.message = message;
  toastStore.error = isError;
  toastStore.visible = true;
  toastTimer.once(durationMs, () => {
    toastStore.visible = false;
  });
}
