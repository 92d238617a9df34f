// The native "View" menu's four check items, which switch the local endpoints and the Rate
// Limiter section on and off.
import { menu, type MenuChild } from '$lib/host';

export type ViewFlag = 'oscServerEnabled' | 'wsServerEnabled' | 'httpPollerEnabled' | 'rateLimiterEnabled';

/** The items in their place in the menu. */
export const viewItems: { id: string; text: string; flag: ViewFlag }[] = [
  { id: 'toggle-osc-server', text: 'Enable OSC Server', flag: 'oscServerEnabled' },
  { id: 'toggle-ws-server', text: 'Enable WebSocket Server', flag: 'wsServerEnabled' },
  { id: 'toggle-http-poller', text: 'Enable HTTP Poller', flag: 'httpPollerEnabled' },
  { id: 'toggle-rate-limiter', text: 'Enable Rate Limiter', flag: 'rateLimiterEnabled' },
];

// Created in this order (the menu shows them in the order above).
const creationOrder: ViewFlag[] = ['httpPollerEnabled', 'oscServerEnabled', 'wsServerEnabled', 'rateLimiterEnabled'];
// Check marks are set in this order after the settings have loaded.
const checkOrder: ViewFlag[] = ['oscServerEnabled', 'wsServerEnabled', 'httpPollerEnabled', 'rateLimiterEnabled'];

/** Resource ids of the check items that exist, by flag. */
export type ViewMenuItems = Partial<Record<ViewFlag, number>>;

// The item found by id is taken only when it is a submenu; an item of that id that is not
// one (a plain "View" item of the framework's) leaves the search to the texts.
async function findViewSubmenu(root: number): Promise<number | undefined> {
  for (const id of ['view', 'View']) {
    const found: MenuChild | null = await menu.get(root, id);
    if (!found) continue;
    if (found[1] === 'Submenu') return found[0];
    break;
  }
  for (const [rid, kind] of await menu.items(root)) {
    if (kind === 'Submenu' && (await menu.text(rid)) === 'View') return rid;
  }
  return undefined;
}

/**
 * Builds the items (checked as the flags stand), adds them to the default menu's "View" submenu
 * (or a new one) and makes that menu the application menu. Items made before a failure are
 * kept in `items`; the failure is thrown.
 */
export async function buildViewMenu(flags: Record<ViewFlag, boolean>, items: ViewMenuItems): Promise<void> {
  for (const flag of creationOrder) {
    const item = viewItems.find((i) => i.flag === flag)!;
    const [rid] = await menu.create('Check', { id: item.id, text: item.text, checked: flags[flag] });
    items[flag] = rid;
  }
  const ordered = viewItems.map((i) => items[i.flag]!);
  const [root] = await menu.createDefault();
  const view = await findViewSubmenu(root);
  if (view !== undefined) {
    await menu.append(view, ordered);
  } else {
    const [submenu] = await menu.create('Submenu', { id: 'view', text: 'View', items: ordered });
    await menu.append(root, [submenu]);
  }
  await menu.setAsAppMenu(root);
}

/**
 * Sets each existing item's check mark to its flag, one after another. A flag loaded from
 * settings.json may be of another type, which the menu refuses; the mark then shows the flag as
 * the page reads it (its section is shown while the value is truthy).
 */
export async function setViewChecks(flags: Record<ViewFlag, boolean>, items: ViewMenuItems): Promise<void> {
  for (const flag of checkOrder) {
    const rid = items[flag];
    if (rid !== undefined) await menu.setChecked(rid, Boolean(flags[flag]));
  }
}

/** The flag a chosen item stands for, or undefined for items that are not ours. */
export function viewFlagOf(itemId: unknown): ViewFlag | undefined {
  return viewItems.find((i) => i.id === itemId)?.flag;
}

/** The check state after the menu toggled it; undefined when the answer is not a flag. */
export async function readViewCheck(rid: number): Promise<boolean | undefined> {
  const checked = await menu.isChecked(rid);
  return typeof checked === 'boolean' ? checked : undefined;
}
