import { describe, expect, it } from 'vitest';
import {
  addAndLaunch,
  customSize,
  fixedFloatingEntries,
  loadSavedSizes,
  monitorEntry,
  openWindowArgs,
  outputButtonShown,
  outputPageUrl,
  parseSavedSizes,
  removeSavedSize,
  shownSavedSizes,
  savedSizeEntry,
  savedSizesKey,
  toggleOutput,
  type OutputHost,
  type OutputPage,
} from './outputWindow';

describe('output button presence', () => {
  it.each([
    ['connected', 'https://x.invalid/output', true],
    ['connected', '', false],
    ['connecting', 'https://x.invalid/output', false],
    ['disconnected', 'https://x.invalid/output', false],
    ['error', 'https://x.invalid/output', false],
  ] as const)('%s with url %j -> %j', (state, url, shown) => {
    expect(outputButtonShown(state, url)).toBe(shown);
  });
});

describe('output page URL', () => {
  it.each([
    ['https://x.invalid/output/K?studio=1&a=b&studio=2', 'https://x.invalid/output/K?a=b'],
    ['https://x.invalid/output/K?studio=1', 'https://x.invalid/output/K'],
    ['https://x.invalid/output/K?studio', 'https://x.invalid/output/K'],
    ['https://x.invalid/output/K?a=b%20c&d=e+f#top', 'https://x.invalid/output/K?a=b+c&d=e+f#top'],
    ['https://x.invalid/output/K?', 'https://x.invalid/output/K'],
    ['https://x.invalid/output/K?Studio=1', 'https://x.invalid/output/K?Studio=1'],
    ['https://x.invalid/output/K', 'https://x.invalid/output/K'],
  ])('%s -> %s', (url, expected) => {
    expect(outputPageUrl(url)).toBe(expected);
  });

  it('refuses a URL that is not absolute without naming it', () => {
    expect(() => outputPageUrl('output/KLD-secret')).toThrow('The output URL is not an absolute URL');
    expect(() => outputPageUrl('')).toThrow('The output URL is not an absolute URL');
  });
});

describe('launch arguments of the menu entries', () => {
  const url = 'https://x.invalid/output/K';
  const monitor = { name: 'Main Display (1)', position: [0, 0] as [number, number], size: [2560, 1440] as [number, number] };
  it.each([
    [fixedFloatingEntries[0], 'Floating Window', { mode: 'floating', monitorIndex: null, width: null, height: null }],
    [fixedFloatingEntries[1], 'Floating Window (1920x1080)', { mode: 'floating', monitorIndex: null, width: 1920, height: 1080 }],
    [fixedFloatingEntries[2], 'Floating Window (1080x1920)', { mode: 'floating', monitorIndex: null, width: 1080, height: 1920 }],
    [savedSizeEntry({ width: 2560, height: 1440 }), 'Floating (2560x1440)', { mode: 'floating', monitorIndex: null, width: 2560, height: 1440 }],
    [monitorEntry(monitor, 0), 'Main Display (1) (2560x1440)', { mode: 'fullscreen', monitorIndex: 0, width: null, height: null }],
    [monitorEntry({ ...monitor, name: 'Display 2' }, 1), 'Display 2 (2560x1440)', { mode: 'fullscreen', monitorIndex: 1, width: null, height: null }],
  ])('%#: %s', (entry, label, args) => {
    expect(entry.label).toBe(label);
    expect(openWindowArgs(url, entry.launch)).toEqual({ url, ...args });
  });
});

describe('custom size', () => {
  it.each([
    [1280, 720, { width: 1280, height: 720 }],
    [1920.9, 1080.2, { width: 1920, height: 1080 }],
    [1, 1, { width: 1, height: 1 }],
    [0, 720, null],
    [1280, -5, null],
    [0.5, 720, null],
    [null, 720, null],
    [1280, undefined, null],
    [Number.NaN, 720, null],
    ['1280', '720', { width: 1280, height: 720 }],
    ['', '720', null],
    ['12a', '720', null],
  ])('%j x %j -> %j', (w, h, expected) => {
    expect(customSize(w, h)).toEqual(expected);
  });
});

describe('saved sizes from storage', () => {
  // A list keeps every entry as stored; the menu shows the entries that are sizes, by their place.
  it.each<[string | null, number[], boolean]>([
    [null, [], false],
    ['', [], false],
    ['[]', [], false],
    ['[{"width":2560,"height":1440},{"width":800,"height":600}]', [0, 1], false],
    ['[{"width":800,"height":600,"label":"x"}]', [0], false],
    ['not json', [], true],
    ['{"width":800,"height":600}', [], true],
    ['5', [], true],
    ['[{"width":800}]', [], false],
    ['[{"width":0,"height":600}]', [], false],
    ['[{"width":800.5,"height":600}]', [], false],
    ['[{"width":"800","height":600}]', [], false],
    ['[null]', [], false],
    ['[[800,600]]', [], false],
    ['[{"width":800,"height":600},5]', [0], false],
    ['[{"width":2560,"height":1440},{"width":-5,"height":600},{"width":1024,"height":768}]', [0, 2], false],
  ])('%j', (text, shown, failed) => {
    const result = parseSavedSizes(text);
    expect(result.entries).toEqual(failed || !text ? [] : JSON.parse(text));
    expect(shownSavedSizes(result.entries).map((s) => s.index)).toEqual(shown);
    expect(result.error !== undefined).toBe(failed);
  });
});

function fixture(answers: Record<string, unknown> = {}, page: Partial<OutputPage> = {}) {
  const log: unknown[][] = [];
  const stored = new Map<string, string>();
  const host: OutputHost = {
    invoke: async (cmd, args) => {
      log.push(args === undefined ? [cmd] : [cmd, args]);
      const a = answers[cmd];
      if (a instanceof Error) throw a.message;
      return a ?? null;
    },
    addEntry: (type, message) => log.push(['entry', type, message]),
    devConsole: {
      log: (...args: unknown[]) => log.push(['console.log', ...args]),
      error: (...args: unknown[]) => log.push(['console.error', ...args]),
    },
    storage: {
      getItem: (k) => stored.get(k) ?? null,
      setItem: (k, v) => void stored.set(k, v),
    },
  };
  const state: OutputPage = {
    settings: { url: 'https://x.invalid/output/K?studio=1' },
    outputWindowOpen: false,
    outputMenuOpen: false,
    customResolutionDialogOpen: false,
    monitors: [],
    savedOutputSizes: [],
    ...page,
  };
  return { host, state, log, stored };
}

describe('flows', () => {
  it('toggle fetches the monitors at every click while closed and inverts the menu', async () => {
    const monitors = [{ name: 'Main Display (1)', position: [0, 0], size: [1280, 1024] }];
    const { host, state, log } = fixture({ get_monitors: monitors });
    await toggleOutput(state, host);
    expect([state.outputMenuOpen, state.monitors]).toEqual([true, monitors]);
    await toggleOutput(state, host);
    expect(state.outputMenuOpen).toBe(false);
    expect(log).toEqual([['get_monitors'], ['get_monitors']]);
  });

  it('a failed monitor listing opens the menu with no monitors', async () => {
    const { host, state, log } = fixture({ get_monitors: new Error('no display') }, { monitors: [{ name: 'old', position: [0, 0], size: [1, 1] }] });
    await toggleOutput(state, host);
    expect([state.outputMenuOpen, state.monitors]).toEqual([true, []]);
    expect(log.at(-1)).toEqual(['console.error', 'Failed to get monitors:', 'no display']);
  });

  it('toggle while open closes the window and both flags', async () => {
    const { host, state, log } = fixture({}, { outputWindowOpen: true, outputMenuOpen: true });
    await toggleOutput(state, host);
    expect([state.outputWindowOpen, state.outputMenuOpen, log]).toEqual([false, false, [['close_output_window']]]);
  });

  it('a refused close keeps both flags and surfaces the rejection', async () => {
    const { host, state } = fixture({ close_output_window: new Error('cannot close') }, { outputWindowOpen: true, outputMenuOpen: true });
    await expect(toggleOutput(state, host)).rejects.toBe('cannot close');
    expect([state.outputWindowOpen, state.outputMenuOpen]).toEqual([true, true]);
  });

  it('a custom size is saved once, and kept when the launch fails', async () => {
    const { host, state, log, stored } = fixture({ open_output_window: new Error('failed to build window') }, { customResolutionDialogOpen: true });
    expect(await addAndLaunch(state, host, 2560, 1440)).toBe(true);
    state.customResolutionDialogOpen = true;
    expect(await addAndLaunch(state, host, 2560.7, 1440)).toBe(true);
    expect(stored.get(savedSizesKey)).toBe('[{"width":2560,"height":1440}]');
    expect([state.customResolutionDialogOpen, state.outputWindowOpen]).toEqual([false, false]);
    expect(log.slice(0, 3)).toEqual([
      ['open_output_window', { url: 'https://x.invalid/output/K', mode: 'floating', monitorIndex: null, width: 2560, height: 1440 }],
      ['console.error', 'Failed to open output window:', 'failed to build window'],
      ['entry', 'app-state', 'Failed to open output: failed to build window'],
    ]);
  });

  it('an unusable custom size keeps the dialog open and launches nothing', async () => {
    const { host, state, log, stored } = fixture({}, { customResolutionDialogOpen: true });
    expect(await addAndLaunch(state, host, null, 720)).toBe(false);
    expect([state.customResolutionDialogOpen, log, stored.size]).toEqual([true, [], 0]);
  });

  it('a launch with an output URL that is not absolute writes no URL anywhere', async () => {
    const { host, state, log } = fixture({}, { settings: { url: 'KLD-secret/output' }, outputMenuOpen: true });
    await addAndLaunch(state, host, 800, 600);
    expect(log.filter((e) => e[0] === 'open_output_window')).toEqual([]);
    expect(log.at(-1)).toEqual(['entry', 'app-state', 'Failed to open output: The output URL is not an absolute URL']);
    expect(JSON.stringify(log, (_k, v) => (v instanceof Error ? v.message : v))).not.toContain('KLD-secret');
    expect(state.outputMenuOpen).toBe(false);
  });

  it('removing a saved size writes the whole list and leaves the menu open', () => {
    const { host, state, stored } = fixture({}, {
      outputMenuOpen: true,
      savedOutputSizes: [{ width: 1, height: 2 }, { width: 3, height: 4 }, { width: 5, height: 6 }],
    });
    removeSavedSize(state, host, 1);
    expect(stored.get(savedSizesKey)).toBe('[{"width":1,"height":2},{"width":5,"height":6}]');
    expect(state.outputMenuOpen).toBe(true);
  });

  // Storage that is unavailable throws a SecurityError, already when it is reached.
  const securityError = new Error('The operation is insecure.');
  const throwing = {
    'getItem and setItem throw': { getItem: () => { throw securityError; }, setItem: () => { throw securityError; } },
    'reaching the storage throws': null,
  };
  function withStorage(host: OutputHost, which: keyof typeof throwing): void {
    const storage = throwing[which];
    Object.defineProperty(host, 'storage', {
      get: () => {
        if (storage === null) throw securityError;
        return storage;
      },
    });
  }

  it.each(Object.keys(throwing) as (keyof typeof throwing)[])('when %s, loading writes its line and loads no sizes', (which) => {
    const { host, state, log } = fixture({}, { savedOutputSizes: [{ width: 9, height: 9 }] });
    withStorage(host, which);
    expect(() => loadSavedSizes(state, host)).not.toThrow();
    expect(state.savedOutputSizes).toEqual([]);
    expect(log).toEqual([['console.error', 'Failed to load custom resolutions:', securityError]]);
  });

  it.each(Object.keys(throwing) as (keyof typeof throwing)[])('when %s, a new size still launches and a removal still applies', async (which) => {
    const { host, state, log } = fixture({}, { customResolutionDialogOpen: true, savedOutputSizes: [{ width: 1, height: 2 }] });
    withStorage(host, which);
    expect(await addAndLaunch(state, host, 2560, 1440)).toBe(true);
    expect(log).toEqual([
      ['console.error', 'Failed to save custom resolutions:', securityError],
      ['open_output_window', { url: 'https://x.invalid/output/K', mode: 'floating', monitorIndex: null, width: 2560, height: 1440 }],
    ]);
    expect([state.customResolutionDialogOpen, state.outputWindowOpen]).toEqual([false, true]);
    expect(state.savedOutputSizes).toEqual([{ width: 1, height: 2 }, { width: 2560, height: 1440 }]);
    expect(() => removeSavedSize(state, host, 0)).not.toThrow();
    expect(state.savedOutputSizes).toEqual([{ width: 2560, height: 1440 }]);
  });

  it('loading logs a stored text it refuses and loads no sizes', () => {
    const { host, state, log, stored } = fixture({}, { savedOutputSizes: [{ width: 9, height: 9 }] });
    stored.set(savedSizesKey, '{"width":1,"height":2}');
    loadSavedSizes(state, host);
    expect(state.savedOutputSizes).toEqual([]);
    expect(log.map((e) => e.slice(0, 2))).toEqual([['console.error', 'Failed to load custom resolutions:']]);
  });

  // One entry that is no size neither hides the others nor is lost at the next write.
  it('entries that are no size stay in the list through an addition and a removal', async () => {
    const { host, state, log, stored } = fixture({}, { customResolutionDialogOpen: true });
    const odd = [{ width: 0, height: 720 }, { width: '800', height: 600 }, null];
    stored.set(savedSizesKey, JSON.stringify([{ width: 2560, height: 1440 }, ...odd, { width: 1024, height: 768 }]));
    loadSavedSizes(state, host);
    expect(log).toEqual(odd.map((entry) =>
      ['console.error', 'Kept a saved output size that is not a positive whole width and height, unshown:', entry]));
    expect(shownSavedSizes(state.savedOutputSizes).map(({ size, index }) => [size.width, size.height, index]))
      .toEqual([[2560, 1440, 0], [1024, 768, 4]]);
    // A size already saved is not added again; a new one goes at the end.
    expect(await addAndLaunch(state, host, 1024, 768)).toBe(true);
    expect(await addAndLaunch(state, host, 1280, 720)).toBe(true);
    expect(JSON.parse(stored.get(savedSizesKey)!)).toEqual(
      [{ width: 2560, height: 1440 }, ...odd, { width: 1024, height: 768 }, { width: 1280, height: 720 }]);
    // The second entry shown is the fifth stored.
    removeSavedSize(state, host, shownSavedSizes(state.savedOutputSizes)[1].index);
    expect(JSON.parse(stored.get(savedSizesKey)!)).toEqual([{ width: 2560, height: 1440 }, ...odd, { width: 1280, height: 720 }]);
  });
});
