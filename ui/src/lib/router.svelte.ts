// Client-side routing by path. Each page's code is loaded when its route is first shown.
import type { Component } from 'svelte';

type Loader = () => Promise<{ default: Component<any> }>;

export const routes: Record<string, Loader> = {
  '/': () => import('../routes/Home.svelte'),
  '/extensions': () => import('../routes/Extensions.svelte'),
  '/settings': () => import('../routes/Settings.svelte'),
  '/account': () => import('../routes/Account.svelte'),
};

export const route = $state({ path: '/', search: '' });

/** "/settings/" and the boot page's own path name their routes. */
export function normalisePath(pathname: string): string {
  let p = pathname;
  if (p === '/index.html' || p === '') return '/';
  if (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
  return p;
}

export function syncFromLocation(loc: Location = window.location): void {
  route.path = normalisePath(loc.pathname);
  route.search = loc.search;
}

/** Goes to a path with an optional query, e.g. "/account?charId=7". */
export function navigate(target: string): void {
  const url = new URL(target, window.location.origin);
  // Test harness flags (fake host, bridge) ride along in the query.
  const keep = new URLSearchParams(window.location.search);
  for (const key of ['fake', 'bridge']) {
    const v = keep.get(key);
    if (v !== null && !url.searchParams.has(key)) url.searchParams.set(key, v);
  }
  if (url.pathname + url.search !== window.location.pathname + window.location.search) {
    history.pushState(null, '', url.pathname + url.search);
  }
  syncFromLocation();
}

export function startRouter(): () => void {
  syncFromLocation();
  const onPop = () => syncFromLocation();
  window.addEventListener('popstate', onPop);
  return () => window.removeEventListener('popstate', onPop);
}

export function isActive(linkPath: string, current: string): boolean {
  return linkPath === '/' ? current === '/' : current.startsWith(linkPath);
}

export function queryParam(name: string): string | null {
  return new URLSearchParams(route.search).get(name);
}
