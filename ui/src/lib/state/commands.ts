// Every launcher command the interface calls goes through callCommand.
import { getShell } from '../shell/connect';
import type { Unlisten, EventHandler } from '../shell/shell';
import { launcherUpdateStore, type CharacterEntry } from './stores.svelte';

/** Resolves with the command's JSON result; rejects with the host's error text as it comes. */
export function callCommand<T = any>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return getShell().invoke<T>(name, args);
}

export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return getShell().listen(event, handler);
}

export const fetchCharacters = () => callCommand<CharacterEntry[]>('api_get', { path: '/characters' });
export const fetchCharacterSummary = (id: unknown) => callCommand('api_get', { path: `/characters/${id}/summary` });
export const fetchCharacterEquipment = (id: unknown) => callCommand('api_get', { path: `/characters/${id}/equipment` });
export const fetchCharacterInventory = (id: unknown) => callCommand('api_get', { path: `/characters/${id}/inventory` });
export const fetchCharacterAuctions = (id: unknown) => callCommand('api_get', { path: `/characters/${id}/auctions` });
export const fetchCharacterDeliveryBox = (id: unknown) => callCommand('api_get', { path: `/characters/${id}/delivery-box` });
export const fetchCharacterSocial = (id: unknown) => callCommand('api_get', { path: `/characters/${id}/social` });

export async function addFriend(id: unknown, name: string): Promise<void> {
  await callCommand('api_post', { path: `/characters/${id}/friends`, body: { name } });
}
export async function removeFriend(id: unknown, key: unknown): Promise<void> {
  await callCommand('api_delete', { path: `/characters/${id}/friends/${key}` });
}
export async function addToBlacklist(id: unknown, name: string): Promise<void> {
  await callCommand('api_post', { path: `/characters/${id}/blacklist`, body: { name } });
}
export async function removeFromBlacklist(id: unknown, key: unknown): Promise<void> {
  await callCommand('api_delete', { path: `/characters/${id}/blacklist/${key}` });
}

export interface GameSettings {
  installPath: string;
  p2pEnabled: boolean;
  uploadLimit: number;
  [key: string]: unknown;
}

export const loadGameSettings = (installPath?: string | null) =>
  callCommand<GameSettings>('get_settings', { installPath: installPath ? installPath : null });
export const saveGameSettings = (settings: GameSettings, loader: string) =>
  callCommand('save_settings', { settings, loader });
export const toggleAddon = (installPath: string, addonName: string, enabled: boolean) =>
  callCommand('toggle_addon', { installPath, addonName, enabled });
export const scanExtensions = (installPath: string, loader: string) =>
  callCommand('scan_extensions', { installPath, loader });
export const openFolder = (path: string) => callCommand('open_folder', { path });

export const launchAndExit = (installPath: string, loader: string, username: string, password: string) =>
  callCommand('launch_and_exit', {
    installPath,
    loader,
    username,
    password,
    addonStates: [],
    updatePending: launcherUpdateStore.updateAvailable,
  });
