// The one module that talks to the program's bridge (`window.__PELLIX__`). Every component reaches
// the program through these functions; tests replace the bridge, never this module.

/** What a listener receives: the event's name, the listener's id and the event's payload. */
export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

type Unlisten = () => Promise<unknown>;

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (message: HostEvent<unknown>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __PELLIX__?: Bridge;
  }
}

const missingBridge = 'The program bridge is not available';

function bridge(): Bridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PELLIX__;
}

// The bridge serialises arguments as JSON, where a key holding undefined disappears; the back end
// then reports a missing key instead of an empty value. An emptied field is therefore sent as null.
function nullForUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) out[key] = value === undefined ? null : value;
  return out;
}

/** Invokes a command; resolves with its JSON answer, rejects with the program's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(missingBridge);
  try {
    return b.invoke(cmd, nullForUndefined(args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Registers a handler for an event; resolves once the program has registered it, with a function
 * that removes it. Events sent before the registration was answered are not seen.
 */
export async function listen<T = unknown>(event: string, fn: (payload: T, message: HostEvent<T>) => void): Promise<() => Promise<void>> {
  const b = bridge();
  if (!b) throw missingBridge;
  const unlisten = await b.listen(event, (message) => fn(message.payload as T, message as HostEvent<T>));
  return async () => {
    await unlisten();
  };
}

/** The framework's key-value store, addressed by the resource id that `load` answers. */
export const store = {
  load: (path: string) => invoke<number>('plugin:store|load', { path }),
  /** Resolves with the stored value, or `undefined` when the key is absent. */
  async get(rid: number, key: string): Promise<unknown> {
    const answer = await invoke<[unknown, boolean]>('plugin:store|get', { rid, key });
    return Array.isArray(answer) && answer[1] === true ? answer[0] : undefined;
  },
  set: (rid: number, key: string, value: unknown) =>
    invoke<null>('plugin:store|set', { rid, key, value: value === undefined ? null : value }),
  save: (rid: number) => invoke<null>('plugin:store|save', { rid }),
};

/** What `new` and `create_default` answer: the object's resource id and its item id. */
export type MenuCreated = [rid: number, id: string];

/** How `items` and `get` name a child: its resource id and its kind ("Submenu", "Check", ...). */
export type MenuChild = [rid: number, kind: string];

export interface MenuItemOptions {
  id?: string;
  text?: string;
  enabled?: boolean;
  checked?: boolean;
  /** Resource ids of the items a menu or submenu starts with. */
  items?: number[];
}

/** The framework's native menus. */
export const menu = {
  create: (kind: 'Menu' | 'Submenu' | 'MenuItem' | 'Check', options: MenuItemOptions = {}) =>
    invoke<MenuCreated>('plugin:menu|new', { kind, options }),
  createDefault: () => invoke<MenuCreated>('plugin:menu|create_default'),
  items: (rid: number) => invoke<MenuChild[]>('plugin:menu|items', { rid }),
  /** The direct child with this item id, or null. */
  get: (rid: number, id: string) => invoke<MenuChild | null>('plugin:menu|get', { rid, id }),
  text: (rid: number) => invoke<string>('plugin:menu|text', { rid }),
  append: (rid: number, items: number[]) => invoke<null>('plugin:menu|append', { rid, items }),
  setAsAppMenu: (rid: number) => invoke<unknown>('plugin:menu|set_as_app_menu', { rid }),
  isChecked: (rid: number) => invoke<unknown>('plugin:menu|is_checked', { rid }),
  setChecked: (rid: number, checked: boolean) => invoke<null>('plugin:menu|set_checked', { rid, checked }),
};
