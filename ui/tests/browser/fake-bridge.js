// A fake of the program's bridge (`window.__PELLIX__`), installed by page.addInitScript before the
// page's scripts run. It answers like the program: promises of JSON values, rejections with texts,
// listeners registered only once their registration is answered. Tests script it through
// `window.__PELLIX_FAKE__`:
//   calls                 every invocation in order: {cmd, args}
//   handlers[cmd]         replace the answer of one command: (args, fake) => value | Promise;
//                         a thrown text or a rejected promise becomes the rejection
//   hold(cmd)/release     keep the next calls of cmd pending until released (in call order)
//   emit(event, payload)  deliver an event to the listeners registered for it
//   listenerCount(event)  how many handlers are registered for an event
//   menu.click(id)        choose a menu item as the user would: a check item toggles, then "menu-event"
//   files                 the store files as saved (persisted in sessionStorage across reloads)
// set_osc_settings and set_rate_limiter_config read their arguments as the program does and refuse
// a value of another JSON type with the program's text.
// The file is plain script text: the harness appends a call of installFakeBridge(options, handlers).
function installFakeBridge(options = {}, customHandlers = {}) {
  const filesKey = '__pellix_fake_store_files__';
  const calls = [];
  const listeners = new Map();
  const holds = new Map();
  let nextListener = 1;
  const later = (fn) => Promise.resolve().then(fn);

  // Store files survive a reload of the page, as the program's files do.
  const readFiles = () => {
    try {
      return JSON.parse(sessionStorage.getItem(filesKey) ?? 'null') ?? {};
    } catch {
      return {};
    }
  };
  if (options.files && sessionStorage.getItem(filesKey) === null) {
    sessionStorage.setItem(filesKey, JSON.stringify(options.files));
  }
  const stores = new Map();
  let nextRid = 1;
  const missing = (cmd, key) => `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
  const need = (cmd, args, key) => {
    if (args[key] === undefined || args[key] === null) throw missing(cmd, key);
    return args[key];
  };
  // The program's argument readers: the same JSON types taken and the same refusals, worded as
  // the program words them. Arguments arrive as JSON, so a number's kind is told by its text.
  const found = (v) => {
    if (v === null) return 'null';
    if (typeof v === 'boolean') return `boolean \`${v}\``;
    if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
    if (Array.isArray(v)) return 'sequence';
    if (typeof v === 'object') return 'map';
    return integerText(v) !== null ? `integer \`${integerText(v)}\`` : `floating point \`${doubleText(v)}\``;
  };
  // A double as the program writes one: shortest digits, an exponent from 1e16 up and below 1e-5.
  const doubleText = (v) => {
    const [digits, exponent] = v.toExponential().split('e');
    const point = Number(exponent) + 1;
    if (point > -5 && point <= 16) return Number.isInteger(v) ? `${v}.0` : String(v);
    return `${digits}e${Number(exponent)}`;
  };
  // The text of an integer the program reads as one (a signed or unsigned 64-bit integer), or null.
  const integerText = (v) => {
    const text = JSON.stringify(v);
    if (!/^-?\d+$/.test(text)) return null;
    const n = BigInt(text);
    return n >= -(2n ** 63n) && n < 2n ** 64n ? text : null;
  };
  const invalid = (cmd, key, reason) => `invalid args \`${key}\` for command \`${cmd}\`: ${reason}`;
  const present = (cmd, args, key) => {
    if (!Object.hasOwn(args, key)) throw missing(cmd, key);
    return args[key];
  };
  const read = {
    text(cmd, args, key) {
      const v = present(cmd, args, key);
      if (typeof v !== 'string') throw invalid(cmd, key, `invalid type: ${found(v)}, expected a string`);
      return v;
    },
    flag(cmd, args, key) {
      const v = present(cmd, args, key);
      if (typeof v !== 'boolean') throw invalid(cmd, key, `invalid type: ${found(v)}, expected a boolean`);
      return v;
    },
    u64(cmd, args, key) {
      const v = present(cmd, args, key);
      const text = typeof v === 'number' ? integerText(v) : null;
      if (text === null) throw invalid(cmd, key, `invalid type: ${found(v)}, expected u64`);
      if (text.startsWith('-')) throw invalid(cmd, key, `invalid value: ${found(v)}, expected u64`);
      return text;
    },
    textPairs(cmd, args, key) {
      const v = present(cmd, args, key);
      if (!Array.isArray(v)) throw invalid(cmd, key, `invalid type: ${found(v)}, expected a sequence`);
      for (const pair of v) {
        if (!Array.isArray(pair)) throw invalid(cmd, key, `invalid type: ${found(pair)}, expected a tuple of size 2`);
        for (let i = 0; i < 2; i++) {
          if (i >= pair.length) throw invalid(cmd, key, `invalid length ${i}, expected a tuple of size 2`);
          if (typeof pair[i] !== 'string') throw invalid(cmd, key, `invalid type: ${found(pair[i])}, expected a string`);
        }
        if (pair.length > 2) throw invalid(cmd, key, `invalid length ${pair.length}, expected fewer elements in array`);
      }
      return v;
    },
  };
  const storeOf = (cmd, args) => {
    const rid = need(cmd, args, 'rid');
    const s = stores.get(rid);
    if (!s || s.kind !== 'store') throw `resource ${rid} does not exist`;
    return s;
  };

  // The native menu's model: the same kinds, ids and answers as the program's menu plugin.
  const nodes = new Map();
  const predefinedText = {
    CloseWindow: 'Close Window', Quit: 'Quit', Undo: 'Undo', Redo: 'Redo', Separator: '', Cut: 'Cut',
    Copy: 'Copy', Paste: 'Paste', SelectAll: 'Select All', Minimize: 'Minimize', Maximize: 'Maximize',
    Fullscreen: 'Toggle Full Screen',
  };
  let appMenu = null;
  const makeNode = (kind, id, text) => {
    const rid = nextRid++;
    const node = { kind, rid, id: id || String(rid), text, checked: false, enabled: true, items: [] };
    nodes.set(rid, node);
    stores.set(rid, { kind: 'menu' });
    return node;
  };
  const nodeOf = (cmd, args) => {
    const rid = need(cmd, args, 'rid');
    const n = nodes.get(rid);
    if (!n) throw `resource ${rid} does not exist`;
    return n;
  };
  const ref = (n) => [n.rid, n.kind];
  const isContainer = (n) => n.kind === 'Menu' || n.kind === 'Submenu';
  const findById = (root, id) => {
    for (const child of root.items) {
      if (child.id === id) return child;
      const inner = isContainer(child) ? findById(child, id) : null;
      if (inner) return inner;
    }
    return null;
  };

  const defaults = {
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    'plugin:store|load': (args) => {
      const path = need('plugin:store|load', args, 'path');
      if (path === '' || /[/\\\0]/.test(path) || path.includes('..') || path === '.') throw `Invalid store file name: ${path}`;
      // The program keeps one store per file: loading it again answers the same resource.
      for (const [rid, s] of stores) if (s.kind === 'store' && s.path === path) return rid;
      const rid = nextRid++;
      stores.set(rid, { kind: 'store', path, values: { ...(readFiles()[path] ?? {}) } });
      return rid;
    },
    'plugin:store|get': (args) => {
      const s = storeOf('plugin:store|get', args);
      const key = need('plugin:store|get', args, 'key');
      return Object.hasOwn(s.values, key) ? [s.values[key], true] : [null, false];
    },
    'plugin:store|set': (args) => {
      const s = storeOf('plugin:store|set', args);
      const key = need('plugin:store|set', args, 'key');
      if (!Object.hasOwn(args, 'value')) throw missing('plugin:store|set', 'value');
      s.values[key] = args.value;
      return null;
    },
    'plugin:store|save': (args) => {
      const s = storeOf('plugin:store|save', args);
      const files = readFiles();
      files[s.path] = JSON.parse(JSON.stringify(s.values));
      sessionStorage.setItem(filesKey, JSON.stringify(files));
      return null;
    },
    'plugin:menu|new': (args) => {
      const o = args.options ?? {};
      const n = makeNode(need('plugin:menu|new', args, 'kind'), o.id ?? '', o.text ?? '');
      if (n.kind === 'Check') n.checked = o.checked === true;
      if (o.enabled === false) n.enabled = false;
      for (const item of o.items ?? []) n.items.push(nodes.get(Array.isArray(item) ? item[0] : item));
      return [n.rid, n.id];
    },
    'plugin:menu|create_default': () => {
      const menu = makeNode('Menu', '', '');
      const layout = [
        ['File', ['CloseWindow', 'Quit']],
        ['Edit', ['Undo', 'Redo', 'Separator', 'Cut', 'Copy', 'Paste', 'Separator', 'SelectAll']],
        ['View', ['Fullscreen']],
        ['Window', ['Minimize', 'Maximize', 'Separator', 'CloseWindow']],
      ];
      for (const [text, items] of layout) {
        const sub = makeNode('Submenu', '', text);
        for (const name of items) sub.items.push(makeNode('Predefined', '', predefinedText[name]));
        menu.items.push(sub);
      }
      return [menu.rid, menu.id];
    },
    'plugin:menu|items': (args) => {
      const n = nodeOf('plugin:menu|items', args);
      if (!isContainer(n)) throw `menu item ${n.rid} has no items`;
      return n.items.map(ref);
    },
    'plugin:menu|get': (args) => {
      const n = nodeOf('plugin:menu|get', args);
      if (!isContainer(n)) throw `menu item ${n.rid} has no items`;
      const id = need('plugin:menu|get', args, 'id');
      const found = n.items.find((c) => c.id === id);
      return found ? ref(found) : null;
    },
    'plugin:menu|text': (args) => {
      const n = nodeOf('plugin:menu|text', args);
      if (n.kind === 'Menu') throw 'a menu has no text';
      return n.text;
    },
    'plugin:menu|append': (args) => {
      const n = nodeOf('plugin:menu|append', args);
      if (!isContainer(n)) throw `menu item ${n.rid} has no items`;
      for (const item of need('plugin:menu|append', args, 'items')) {
        const child = nodes.get(Array.isArray(item) ? item[0] : item);
        if (!child) throw `resource ${item} does not exist`;
        n.items.push(child);
      }
      return null;
    },
    'plugin:menu|set_as_app_menu': (args) => {
      const n = nodeOf('plugin:menu|set_as_app_menu', args);
      if (n.kind !== 'Menu') throw 'only a menu can be the application menu';
      const previous = appMenu ? ref(appMenu) : null;
      appMenu = n;
      return previous;
    },
    'plugin:menu|is_checked': (args) => {
      const n = nodeOf('plugin:menu|is_checked', args);
      if (n.kind !== 'Check') throw `menu item ${n.rid} is not a check item`;
      return n.checked;
    },
    'plugin:menu|set_checked': (args) => {
      const n = nodeOf('plugin:menu|set_checked', args);
      if (typeof args.checked !== 'boolean') throw missing('plugin:menu|set_checked', 'checked');
      if (n.kind !== 'Check') throw `menu item ${n.rid} is not a check item`;
      n.checked = args.checked;
      return null;
    },
    ws_get_state: () => 'disconnected',
    set_osc_settings: (args) => {
      const cmd = 'set_osc_settings';
      const ip = read.text(cmd, args, 'ip');
      const port = read.text(cmd, args, 'port');
      const conform = read.flag(cmd, args, 'conformArgsToFloat');
      return `OSC to ${ip}: ${port}: ${conform}`;
    },
    set_rate_limiter_config: (args) => {
      const cmd = 'set_rate_limiter_config';
      const strategy = read.text(cmd, args, 'strategy');
      const rateMs = read.u64(cmd, args, 'rateMs');
      const maxQueueSize = read.u64(cmd, args, 'maxQueueSize');
      read.textPairs(cmd, args, 'messageTypeMappings');
      const names = { none: 'None', discard: 'Discard', aggregate: 'Aggregate' };
      if (!Object.hasOwn(names, strategy)) throw `Unknown strategy: ${strategy}`;
      return `Rate limiter config updated: ${names[strategy]}, ${rateMs}ms, max ${maxQueueSize}`;
    },
    retrieve_qe_token: () => {
      throw 'Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage';
    },
    ws_connect: () => null,
    ws_disconnect: () => null,
  };

  function answer(cmd, args) {
    const handler = customHandlers[cmd] ?? fake.handlers[cmd] ?? defaults[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    return new Promise((resolve, reject) => {
      later(() => {
        try {
          Promise.resolve(handler(args, fake)).then(resolve, (e) => reject(typeof e === 'string' ? e : String(e)));
        } catch (e) {
          reject(typeof e === 'string' ? e : String(e));
        }
      });
    });
  }

  // The program's JSON reader refuses a lone UTF-16 surrogate, which JSON writes as an escape (a
  // pair goes as its character), so the whole message is refused before any command sees it,
  // with the reader's words for the first such escape in the text.
  const surrogateRefusal = (text) => {
    const escapes = /\\(?:u([0-9a-fA-F]{4})|.)/g;
    for (let m; (m = escapes.exec(text)) !== null;) {
      const unit = m[1] === undefined ? -1 : parseInt(m[1], 16);
      if (unit >= 0xdc00 && unit <= 0xdfff) return 'illegal leading surrogate';
      if (unit < 0xd800 || unit > 0xdbff) continue;
      const next = /^\\u([0-9a-fA-F]{4})/.exec(text.slice(escapes.lastIndex));
      if (next === null) return 'syntax error';
      const trailing = parseInt(next[1], 16);
      if (trailing < 0xdc00 || trailing > 0xdfff) return 'illegal trailing surrogate';
      escapes.lastIndex += 6;
    }
    return null;
  };

  function invoke(cmd, args) {
    // Arguments cross the real bridge as JSON: keys holding undefined vanish there too.
    const text = args === undefined ? '{}' : JSON.stringify(args);
    const refusal = surrogateRefusal(text);
    if (refusal !== null) return Promise.reject(`invalid IPC message: ${refusal}`);
    const sent = JSON.parse(text);
    calls.push({ cmd: String(cmd), args: sent });
    const held = holds.get(cmd);
    if (held && held.active) {
      return new Promise((resolve, reject) => held.queue.push({ args: sent, resolve, reject }));
    }
    return answer(String(cmd), sent);
  }

  function listen(event, fn) {
    if (typeof fn !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextListener++;
    const name = String(event);
    return invoke('plugin:event|listen', { event: name, handler: id }).then(() => {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, fn);
      return () => {
        const handlers = listeners.get(name);
        if (!handlers || !handlers.delete(id)) return Promise.resolve(null);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    });
  }

  const fake = {
    calls,
    handlers: {},
    emit(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return 0;
      for (const [id, fn] of Array.from(handlers)) {
        try {
          fn({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
      return handlers.size;
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    hold(cmd) {
      holds.set(cmd, { active: true, queue: [] });
    },
    // Answers the oldest held call of cmd (with its normal answer unless one is given) and
    // returns its arguments; `error` rejects it instead.
    release(cmd, { value, error, all = false } = {}) {
      const held = holds.get(cmd);
      if (!held) return null;
      const released = [];
      do {
        const call = held.queue.shift();
        if (!call) break;
        released.push(call.args);
        if (error !== undefined) call.reject(error);
        else if (value !== undefined) call.resolve(value);
        else answer(cmd, call.args).then(call.resolve, call.reject);
      } while (all);
      if (held.queue.length === 0 && all) holds.delete(cmd);
      return all ? released : released[0] ?? null;
    },
    heldCount: (cmd) => holds.get(cmd)?.queue.length ?? 0,
    unhold(cmd) {
      const held = holds.get(cmd);
      if (held) held.active = false;
    },
    get files() {
      return readFiles();
    },
    menu: {
      get app() {
        return appMenu;
      },
      find: (id) => (appMenu ? findById(appMenu, id) : null),
      click(id) {
        const item = appMenu ? findById(appMenu, id) : null;
        if (!item) return false;
        if (item.kind === 'Check') item.checked = !item.checked;
        fake.emit('menu-event', item.id);
        return true;
      },
    },
  };

  Object.defineProperty(window, '__PELLIX_FAKE__', { value: fake });
  Object.defineProperty(window, '__PELLIX__', { value: Object.freeze({ invoke, listen }), enumerable: true });
}
