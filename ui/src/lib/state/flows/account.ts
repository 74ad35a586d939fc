// Signing in and out, the signed-in account's characters, and starting the
// game with the account's game credentials.
import { callCommand, fetchCharacters, launchAndExit, onSessionExpired, type CharacterEntry, type LoginResult } from '../commands';
import { errorText } from '../format';
import { accountStore, charactersStore, installationStore, launcherUpdateStore } from '../stores.svelte';
import { RunGuard, str } from './guard';

// One load of the character list at a time. A login or logout ends the load
// under way: its late answer belongs to an earlier account and must not fill
// the list of the one signed in now, nor hold back that one's load.
const characterLoads = new RunGuard();

function fillAccount(result: LoginResult): void {
  characterLoads.cancel();
  accountStore.notice = '';
  accountStore.isLoggedIn = true;
  accountStore.gameUsername = str(result.game_username);
  accountStore.email = str(result.email);
  void loadCharacters();
}

/**
 * Null on success, else the text to show under the login form. Unticked
 * "Remember me" asks the launcher to keep the session for this run only.
 */
export async function performLogin(email: string, password: string, rememberMe = true): Promise<string | null> {
  try {
    const result = await callCommand('login', { email, password, rememberMe });
    if (result?.success === true) {
      fillAccount(result);
      return null;
    }
    return result?.error == null ? 'Login failed.' : String(result.error);
  } catch (e) {
    return errorText(e);
  }
}

export async function restoreLogin(): Promise<void> {
  try {
    const result = await callCommand('auto_login');
    if (result?.success === true) fillAccount(result);
  } catch {
    // Stay logged out without a word.
  }
}

function signOut(): void {
  characterLoads.cancel();
  accountStore.isLoggedIn = false;
  accountStore.gameUsername = '';
  accountStore.email = '';
  charactersStore.characters = [];
  charactersStore.loading = false;
  charactersStore.error = null;
}

export async function performLogout(): Promise<void> {
  try {
    await callCommand('logout');
  } catch {
    // The session is forgotten here whatever the service said.
  }
  accountStore.notice = '';
  signOut();
}

// The launcher has dropped a session the service no longer takes: the
// player is signed out and told why, instead of being shown an account
// without characters.
onSessionExpired((text) => {
  if (!accountStore.isLoggedIn) return;
  signOut();
  accountStore.notice = text;
});

export async function loadCharacters(): Promise<void> {
  await characterLoads.run(async (run) => {
    charactersStore.loading = true;
    let list: CharacterEntry[] = [];
    let error: string | null = null;
    try {
      const reply = await fetchCharacters();
      list = Array.isArray(reply) ? reply : [];
    } catch (e) {
      error = `Failed to load characters: ${errorText(e)}`;
    }
    if (!run.live) return;
    charactersStore.characters = list;
    charactersStore.error = error;
    charactersStore.loading = false;
  });
}

/** Steps of the Play button after its guards: null on success, else the error text. */
export async function performLaunch(): Promise<string | null> {
  try {
    const creds = await callCommand('get_game_credentials');
    await launchAndExit(
      installationStore.installPath,
      installationStore.selectedLoader,
      str(creds?.username),
      str(creds?.password),
      launcherUpdateStore.updateAvailable,
    );
    return null;
  } catch (e) {
    console.error('Launch failed:', e);
    return errorText(e);
  }
}
