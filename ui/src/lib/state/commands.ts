// Every launcher command the interface calls goes through callCommand, which
// knows what each one answers. This layer only speaks to the host: what the
// page's stores hold comes in as arguments.
import { getShell } from '../shell/connect';
import type { Unlisten, EventHandler } from '../shell/shell';

/** The service's character record, as the character list gives it. */
export interface CharacterEntry {
  charId: number | string;
  name: string;
  mainJob: string;
  mainJobLevel: number;
  subJob?: string | null;
  subJobLevel?: number | null;
  [key: string]: unknown;
}

export interface GameSettings {
  installPath: string;
  p2pEnabled: boolean;
  uploadLimit: number;
  [key: string]: unknown;
}

export interface LoginResult {
  success: boolean;
  username: string;
  game_username: string;
  email: string;
  error: string | null;
}

export interface GameCredentials {
  username: string;
  password: string;
}

export interface ServerStatus {
  online: boolean;
  playerCount: number;
  version: string;
}

export interface VerifyResult {
  /** The files whose chunks the run fetched again. */
  repaired_files: number;
}

export interface InstallStatus {
  installed: boolean;
  install_path: string | null;
  files_verified: boolean;
}

export interface DiskSpaceInfo {
  available_bytes: number;
  required_bytes: number;
}

export interface GameUpdateInfo {
  update_available: boolean;
  files_to_update: number;
  download_size: number;
}

export interface AddonSyncResult {
  downloaded: number;
  up_to_date: number;
  failed: number;
}

export interface ExtensionList {
  addons: unknown[];
  plugins: unknown[];
  loader: string;
}

export interface P2pStatus {
  active: boolean;
  peer_id: string | null;
  peer_count: number;
  upload_speed_bps: number;
  download_speed_bps: number;
  total_uploaded: number;
  total_downloaded_from_peers: number;
}

export interface LauncherUpdateInfo {
  update_available: boolean;
  version: string | null;
}

/**
 * What each command the interface calls answers. The pass-through commands
 * answer whatever the service sends for the path; their wrappers below say
 * what that is.
 */
export interface CommandReplies {
  login: LoginResult;
  auto_login: LoginResult;
  logout: null;
  get_game_credentials: GameCredentials;
  api_get: unknown;
  api_get_public: unknown;
  api_post: unknown;
  api_delete: unknown;
  get_settings: GameSettings;
  save_settings: null;
  sync_gamepad_from_registry: null;
  launch_and_exit: null;
  get_item_icons_batch: Record<string, string>;
  run_executable: null;
  get_server_status: ServerStatus;
  check_for_game_update: GameUpdateInfo;
  start_install: null;
  verify_files: VerifyResult;
  get_install_status: InstallStatus;
  get_disk_space: DiskSpaceInfo;
  start_p2p: P2pStatus;
  stop_p2p: null;
  get_p2p_status: P2pStatus;
  refresh_curated_addons: null;
  sync_addons: AddonSyncResult;
  scan_extensions: ExtensionList;
  toggle_addon: null;
  open_folder: null;
  check_launcher_update: LauncherUpdateInfo;
  install_launcher_update: null;
  check_file_exists: boolean;
  get_slot_bg: string;
}

export type CommandName = keyof CommandReplies;

/** Resolves with the command's JSON result; rejects with the host's error text as it comes. */
export function callCommand<C extends CommandName>(name: C, args: Record<string, unknown> = {}): Promise<CommandReplies[C]> {
  return getShell().invoke<CommandReplies[C]>(name, args);
}

export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return getShell().listen(event, handler);
}

/** What the authenticated pass-through commands fail with once the service has refused the session for good (its tokens are gone). */
export const SESSION_EXPIRED = 'Session expired — please log in again';

const sessionEnded = new Set<(text: string) => void>();

/** `handler` hears every authenticated call that ended the session, with its text. */
export function onSessionExpired(handler: (text: string) => void): () => void {
  sessionEnded.add(handler);
  return () => sessionEnded.delete(handler);
}

/**
 * An authenticated call (a read, an add, a removal). Whichever page asked,
 * an answer that the session is over signs the player out; the rejection
 * still reaches the caller.
 */
async function authenticated(name: 'api_get' | 'api_post' | 'api_delete', args: Record<string, unknown>): Promise<unknown> {
  try {
    return await callCommand(name, args);
  } catch (e) {
    if (typeof e === 'string' && e.startsWith(SESSION_EXPIRED)) for (const handler of sessionEnded) handler(e);
    throw e;
  }
}

const apiGet = <T>(path: string) => authenticated('api_get', { path }) as Promise<T>;

export const fetchCharacters = () => apiGet<CharacterEntry[]>('/characters');
export const fetchCharacterSummary = (id: unknown) => apiGet<unknown>(`/characters/${id}/summary`);
export const fetchCharacterEquipment = (id: unknown) => apiGet<unknown>(`/characters/${id}/equipment`);
export const fetchCharacterInventory = (id: unknown) => apiGet<unknown>(`/characters/${id}/inventory`);
export const fetchCharacterAuctions = (id: unknown) => apiGet<unknown>(`/characters/${id}/auctions`);
export const fetchCharacterDeliveryBox = (id: unknown) => apiGet<unknown>(`/characters/${id}/delivery-box`);
export const fetchCharacterSocial = (id: unknown) => apiGet<unknown>(`/characters/${id}/social`);

export async function addFriend(id: unknown, name: string): Promise<void> {
  await authenticated('api_post', { path: `/characters/${id}/friends`, body: { name } });
}
export async function removeFriend(id: unknown, key: unknown): Promise<void> {
  await authenticated('api_delete', { path: `/characters/${id}/friends/${key}` });
}
export async function addToBlacklist(id: unknown, name: string): Promise<void> {
  await authenticated('api_post', { path: `/characters/${id}/blacklist`, body: { name } });
}
export async function removeFromBlacklist(id: unknown, key: unknown): Promise<void> {
  await authenticated('api_delete', { path: `/characters/${id}/blacklist/${key}` });
}

export const loadGameSettings = (installPath?: string | null) =>
  callCommand('get_settings', { installPath: installPath ? installPath : null });
export const saveGameSettings = (settings: GameSettings, loader: string) =>
  callCommand('save_settings', { settings, loader });
export const toggleAddon = (installPath: string, addonName: string, enabled: boolean) =>
  callCommand('toggle_addon', { installPath, addonName, enabled });
export const scanExtensions = (installPath: string, loader: string) =>
  callCommand('scan_extensions', { installPath, loader });
export const openFolder = (path: string) => callCommand('open_folder', { path });

/** `updatePending`: a launcher update waits, so the watcher installs it once the game ends. */
export const launchAndExit = (installPath: string, loader: string, username: string, password: string, updatePending: boolean) =>
  callCommand('launch_and_exit', { installPath, loader, username, password, addonStates: [], updatePending });
