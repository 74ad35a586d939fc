// Window, dialog, version and address helpers: all plain invokes on the one shell.
import { getShell } from './connect';
import type { Unlisten } from './shell';

const WINDOW = { label: 'main' };

export const CLOSE_REQUESTED = 'cvx://close-requested';

export const minimizeWindow = () => getShell().invoke('plugin:window|minimize', WINDOW);
export const toggleMaximizeWindow = () => getShell().invoke('plugin:window|toggle_maximize', WINDOW);
export const closeWindow = () => getShell().invoke('plugin:window|close', WINDOW);
export const destroyWindow = () => getShell().invoke('plugin:window|destroy', WINDOW);
export const startDragging = () => getShell().invoke('plugin:window|start_dragging', WINDOW);
export const appVersion = () => getShell().invoke<string>('plugin:app|version');

/** The shell's code for the application's log folder among its known folders. */
export const APP_LOG_DIRECTORY = 17;

/** The folder the launcher writes its log file into. */
export const appLogDir = () =>
  getShell().invoke<string>('plugin:path|resolve_directory', { directory: APP_LOG_DIRECTORY });

export function onCloseRequested(handler: () => void): Promise<Unlisten> {
  return getShell().listen(CLOSE_REQUESTED, handler);
}

export function confirmDialog(message: string, title: string, kind: 'info' | 'warning' | 'error' = 'warning') {
  return getShell().invoke<boolean>('plugin:dialog|confirm', { message, title, kind });
}

/** Folder picker: resolves with the chosen folder, or null when the user cancels. */
export function pickFolder(title: string) {
  return getShell().invoke<string | null>('plugin:dialog|open', {
    options: { directory: true, multiple: false, title },
  });
}

// Addresses coming from the service are handed to the system only in these
// forms; anything else (file:, javascript:, custom schemes) is never opened.
export const SHELL_OPEN_PATTERN = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

export function isOpenableAddress(address: unknown): address is string {
  return typeof address === 'string' && SHELL_OPEN_PATTERN.test(address);
}

/** Opens an address in the system browser; false when it was refused. */
export async function openAddress(address: unknown): Promise<boolean> {
  if (!isOpenableAddress(address)) {
    console.warn('Refused to open address:', address);
    return false;
  }
  await getShell().invoke('plugin:shell|open', { path: address });
  return true;
}
