// Addresses of the service that the interface itself needs. The API base is
// the launcher's own build setting, handed to the interface's build (see
// vite.config.ts); the rest are the product's public pages.
declare const __CVX_API_BASE__: string;

/** The service API, for the one request the page sends itself (the curated catalogue). */
export const API_BASE: string = __CVX_API_BASE__;

/** The product's web site, without a trailing slash; news articles live under /news/. */
export const SITE_URL = 'https://corvantis.net';

/** The chat invite shown until the service reports its own. */
export const DISCORD_INVITE = 'https://discord.gg/corvantis';
export const TWITCH_URL = 'https://www.twitch.tv/corvantis';
export const X_URL = 'https://x.com/corvantis';
