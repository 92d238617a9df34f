// Rules of the output window menu: when its button shows, what each entry asks of
// open_output_window, the output URL without its "studio" parameters, the custom size, and
// the saved sizes kept in local storage. The flows take the page's state and the bridge
// injected.
import { errorText } from '$lib/connection/connectionFlow';
import type { CustomResolution, MonitorInfo } from '$lib/shared/records';

export type OutputMode = 'floating' | 'fullscreen';

export interface Launch {
  mode: OutputMode;
  monitorIndex: number | null;
  width: number | null;
  height: number | null;
}

export interface MenuEntry {
  label: string;
  /** The system's name of a monitor that begins the label, shown isolated from the rest. */
  name?: string;
  launch: Launch;
}

export const savedSizesKey = 'customOutputResolutions';

export function outputButtonShown(state: string, url: string): boolean {
  return state === 'connected' && url !== '';
}

const floating = (width: number | null, height: number | null): Launch => ({
  mode: 'floating',
  monitorIndex: null,
  width,
  height,
});

export const fixedFloatingEntries: readonly MenuEntry[] = [
  { label: 'Floating Window', launch: floating(null, null) },
  { label: 'Floating Window (1920x1080)', launch: floating(1920, 1080) },
  { label: 'Floating Window (1080x1920)', launch: floating(1080, 1920) },
];

export function savedSizeEntry(size: CustomResolution): MenuEntry {
  return { label: `Floating (${size.width}x${size.height})`, launch: floating(size.width, size.height) };
}

export function monitorEntry(monitor: MonitorInfo, index: number): MenuEntry {
  return {
    label: `${monitor.name} (${monitor.size[0]}x${monitor.size[1]})`,
    name: monitor.name,
    launch: { mode: 'fullscreen', monitorIndex: index, width: null, height: null },
  };
}

// The output window gets the page without any "studio" parameter. The query is written anew
// even when there was none; a query left empty loses its "?".
// The error names no URL: the output URL is not written to any console.
export function outputPageUrl(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new Error('The output URL is not an absolute URL');
  }
  const query = new URLSearchParams(parsed.search);
  query.delete('studio');
  parsed.search = query.toString();
  return parsed.href;
}

export function openWindowArgs(url: string, launch: Launch): Record<string, unknown> {
  return { url: outputPageUrl(url), ...launch };
}

// A number field hands over a number, or null when it is empty; an untouched field still
// holds its initial text.
function fieldNumber(value: unknown): number {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return Number.NaN;
}

export function customSize(width: unknown, height: unknown): CustomResolution | null {
  const w = Math.trunc(fieldNumber(width));
  const h = Math.trunc(fieldNumber(height));
  if (!(w > 0) || !(h > 0)) return null;
  return { width: w, height: h };
}

function isPositiveInteger(v: unknown): v is number {
  return typeof v === 'number' && Number.isSafeInteger(v) && v > 0;
}

/** An entry of the saved list that the menu can offer: a positive whole width and height. */
export function isSavedSize(entry: unknown): entry is CustomResolution {
  if (entry === null || typeof entry !== 'object') return false;
  const { width, height } = entry as Partial<CustomResolution>;
  return isPositiveInteger(width) && isPositiveInteger(height);
}

/** The sizes the menu shows, each with its place in the whole saved list. */
export function shownSavedSizes(entries: readonly unknown[]): { size: CustomResolution; index: number }[] {
  return entries.flatMap((entry, index) => (isSavedSize(entry) ? [{ size: entry, index }] : []));
}

export function withSize(entries: readonly unknown[], size: CustomResolution): unknown[] {
  if (entries.some((s) => isSavedSize(s) && s.width === size.width && s.height === size.height)) return [...entries];
  return [...entries, { width: size.width, height: size.height }];
}

export function withoutSize(entries: readonly unknown[], index: number): unknown[] {
  return entries.filter((_, i) => i !== index);
}

// The stored text is outside input (any page script or an older build may have written it). A
// list keeps every entry as stored, so writing it back loses none; the menu offers only the
// entries that are sizes. Anything but a list loads as no entries.
export function parseSavedSizes(text: string | null): { entries: unknown[]; error?: unknown } {
  if (!text) return { entries: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { entries: [], error: e };
  }
  if (!Array.isArray(value)) return { entries: [], error: new Error('saved sizes are not a list') };
  return { entries: value };
}

// What the output menu's flows read and write of the page.
export interface OutputPage {
  readonly settings: { readonly url: string };
  outputWindowOpen: boolean;
  outputMenuOpen: boolean;
  customResolutionDialogOpen: boolean;
  monitors: MonitorInfo[];
  /** The saved list as stored: entries that are no size stay in it unshown. */
  savedOutputSizes: unknown[];
}

export interface OutputHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  addEntry(type: 'app-state', message: string): void;
  devConsole: Pick<Console, 'log' | 'error'>;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
}

// The web view's storage throws (a SecurityError) when it is unavailable, already when it is
// reached: every use of it is caught, and the page goes on without saved sizes.
export function loadSavedSizes(page: OutputPage, host: OutputHost): void {
  let text: string | null;
  try {
    text = host.storage.getItem(savedSizesKey);
  } catch (e) {
    host.devConsole.error('Failed to load custom resolutions:', e);
    page.savedOutputSizes = [];
    return;
  }
  const { entries, error } = parseSavedSizes(text);
  if (error !== undefined) host.devConsole.error('Failed to load custom resolutions:', error);
  for (const entry of entries) {
    if (!isSavedSize(entry)) host.devConsole.error('Kept a saved output size that is not a positive whole width and height, unshown:', entry);
  }
  page.savedOutputSizes = entries;
}

// The menu lists the sizes for this session even when they cannot be stored.
function storeSavedSizes(page: OutputPage, host: OutputHost, sizes: unknown[]): void {
  page.savedOutputSizes = sizes;
  try {
    host.storage.setItem(savedSizesKey, JSON.stringify(sizes));
  } catch (e) {
    host.devConsole.error('Failed to save custom resolutions:', e);
  }
}

// The button's click. A failing close is not caught: both flags keep their values.
export async function toggleOutput(page: OutputPage, host: OutputHost): Promise<void> {
  if (page.outputWindowOpen) {
    await host.invoke('close_output_window');
    page.outputWindowOpen = false;
    page.outputMenuOpen = false;
    return;
  }
  try {
    page.monitors = (await host.invoke('get_monitors')) as MonitorInfo[];
  } catch (e) {
    host.devConsole.error('Failed to get monitors:', e);
    page.monitors = [];
  }
  page.outputMenuOpen = !page.outputMenuOpen;
}

export async function launchOutput(page: OutputPage, host: OutputHost, launch: Launch): Promise<void> {
  page.outputMenuOpen = false;
  try {
    await host.invoke('open_output_window', openWindowArgs(page.settings.url, launch));
    page.outputWindowOpen = true;
  } catch (e) {
    host.devConsole.error('Failed to open output window:', e);
    host.addEntry('app-state', `Failed to open output: ${errorText(e)}`);
  }
}

// The custom-resolution dialog's submit. Returns false when the size is unusable: the dialog
// then stays open. The size stays saved even when the launch fails.
export async function addAndLaunch(page: OutputPage, host: OutputHost, width: unknown, height: unknown): Promise<boolean> {
  const size = customSize(width, height);
  if (!size) return false;
  const sizes = withSize(page.savedOutputSizes, size);
  if (sizes.length !== page.savedOutputSizes.length) storeSavedSizes(page, host, sizes);
  page.customResolutionDialogOpen = false;
  await launchOutput(page, host, floating(size.width, size.height));
  return true;
}

export function removeSavedSize(page: OutputPage, host: OutputHost, index: number): void {
  storeSavedSizes(page, host, withoutSize(page.savedOutputSizes, index));
}

export function openCustomDialog(page: OutputPage): void {
  page.customResolutionDialogOpen = true;
  page.outputMenuOpen = false;
}

// The system's "output-window-closed": the user closed the window, or it was replaced.
export function outputWindowClosed(page: OutputPage): void {
  page.outputWindowOpen = false;
  page.outputMenuOpen = false;
}
