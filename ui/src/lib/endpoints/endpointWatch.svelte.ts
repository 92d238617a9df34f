// Connects the three endpoint controllers to the page: their enabled flags, the settings-loaded
// flag, the field values they start with, and the statuses and console lines they produce.
// Called once while the page is being created; the controllers live as long as the page.
import { untrack } from 'svelte';
import { invoke } from '$lib/host';
import { guardEffect } from '$lib/shared/effectGuard';
import { ENDPOINTS, EndpointController, browserTimers, type EndpointKind } from './endpoints';
import type { MainPageState } from '$lib/page/mainPage.svelte';

// What of the page the endpoints read and write.
export type EndpointPage = Pick<
  MainPageState,
  'settings' | 'settingsLoaded' | 'oscServerStatus' | 'wsServerStatus' | 'httpPollerStatus' | 'log'
>;

export type EndpointControllers = { [K in EndpointKind]: EndpointController<K> };

export function watchEndpoints(page: EndpointPage): EndpointControllers {
  const common = {
    invoke: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args),
    log: (text: string) => page.log('app-state', text),
    warn: (text: string, error: unknown) => console.error(text, error),
    timers: browserTimers,
  };
  const endpoints: EndpointControllers = {
    ws: new EndpointController('ws', {
      ...common,
      status: (s) => (page.wsServerStatus = s),
      values: () => ({ port: page.settings.wsServerPort }),
    }),
    osc: new EndpointController('osc', {
      ...common,
      status: (s) => (page.oscServerStatus = s),
      values: () => ({ port: page.settings.oscServerPort }),
    }),
    http: new EndpointController('http', {
      ...common,
      status: (s) => (page.httpPollerStatus = s),
      values: () => ({ url: page.settings.httpPollerUrl, intervalMs: page.settings.httpPollerIntervalMs }),
    }),
  };

  // Each endpoint's rule runs guarded, so that a fault in one leaves the others and the rest of
  // the page going.
  const apply = (kind: EndpointKind, work: (c: EndpointController<EndpointKind>) => void) =>
    untrack(() => guardEffect(ENDPOINTS[kind].ruleFailed, () => work(endpoints[kind])));

  // Polling follows the flags from the moment they change, loaded settings or not.
  $effect(() => {
    const on = page.settings.wsServerEnabled;
    apply('ws', (c) => c.setEnabled(on));
  });
  $effect(() => {
    const on = page.settings.oscServerEnabled;
    apply('osc', (c) => c.setEnabled(on));
  });
  $effect(() => {
    const on = page.settings.httpPollerEnabled;
    apply('http', (c) => c.setEnabled(on));
  });
  // The first evaluation, which starts each enabled endpoint, in this order.
  $effect(() => {
    if (!page.settingsLoaded) return;
    for (const kind of ['ws', 'osc', 'http'] as const) apply(kind, (c) => c.setLoaded());
  });
  $effect(() => () => {
    for (const c of Object.values(endpoints)) c.dispose();
  });
  return endpoints;
}
