import { afterEach, describe, expect, it, vi } from 'vitest';
import { ControlListReader, LiveValues, OVERSCAN_ROWS, controlMapText, controlRowsFrom, isLit, keptLayoutState, mapView, oscMessageFrom, parseLid, rowCountText, schemaText, valueText, visibleRows } from './controlMap';

const layout = (controlMap: string) =>
  `setLayoutState: {"audienceIds":null,"audienceSize":3,"controlMap":${controlMap},"activePageId":null,"updatedAt":null,"createdAt":null,"layoutId":"KLD-1","destinationConnectionIds":null}`;

describe('parseLid', () => {
  it.each([
    ['/slider/12', 12],
    ['/a/3', 3],
    ['/button', 0],
    ['/b/007', 7],
    ['/x/', 0],
    ['/x/-12', 0],
    ['/x12', 0],
    ['12', 0],
    ['/0', 0],
    ['', 0],
  ])('%j has lid %j', (address, lid) => {
    expect(parseLid(address)).toBe(lid);
  });
});

describe('controlRowsFrom', () => {
  it('sorts by lid, keeping the text order of equal lids, and labels with the lid', () => {
    const rows = controlRowsFrom(layout('{"/s/12":"Slider","/b/3":"Button","/t":"Toggle","/x/007":"Button","/u":"Tap"}'));
    expect(rows).toEqual([
      { lid: 0, label: 'Toggle 0', controlType: 'Toggle', oscAddress: '/t' },
      { lid: 0, label: 'Tap 0', controlType: 'Tap', oscAddress: '/u' },
      { lid: 3, label: 'Button 3', controlType: 'Button', oscAddress: '/b/3' },
      { lid: 7, label: 'Button 7', controlType: 'Button', oscAddress: '/x/007' },
      { lid: 12, label: 'Slider 12', controlType: 'Slider', oscAddress: '/s/12' },
    ]);
  });
  it('keeps the text order of keys that JSON.parse would reorder', () => {
    const rows = controlRowsFrom(layout('{"/z":"A","2":"B","1":"C","/k\\"ey":"D"}'))!;
    expect(rows.map((r) => r.oscAddress)).toEqual(['/z', '2', '1', '/k"ey']);
    // Brackets and quotes inside nested values do not end the map early.
    const nested = controlRowsFrom(layout('{"/a":{"x":"}]\\"","y":[1,{"z":"["}]},"/b" : "B"}'))!;
    expect(nested.map((r) => r.oscAddress)).toEqual(['/a', '/b']);
  });
  it('sorts lids too long for a double by their digits', () => {
    const rows = controlRowsFrom(layout('{"/a/100000000000000000001":"A","/a/100000000000000000000":"B"}'))!;
    expect(rows.map((r) => r.label)).toEqual(['B 100000000000000000000', 'A 100000000000000000001']);
  });
  it('takes a list with its positions as keys, and shows a non-text type as JSON', () => {
    expect(controlRowsFrom(layout('["Slider",{"k":1}]'))).toEqual([
      { lid: 0, label: 'Slider 0', controlType: 'Slider', oscAddress: '0' },
      { lid: 0, label: '{"k":1} 0', controlType: '{"k":1}', oscAddress: '1' },
    ]);
  });
  it('an empty object empties the list', () => {
    expect(controlRowsFrom(layout('{}'))).toEqual([]);
  });
  it.each([
    ['no prefix', '{"controlMap":{"/a":"Button"}}'],
    ['another case of the prefix', 'setlayoutstate: {"controlMap":{"/a":"Button"}}'],
    ['not JSON', 'setLayoutState: {"controlMap":'],
    ['null map', layout('null')],
    ['a number', layout('3')],
    ['a text', layout('"/a"')],
    ['a flag', layout('true')],
    ['no map', 'setLayoutState: {"layoutId":"x"}'],
    ['not an object', 'setLayoutState: [1]'],
  ])('leaves the list as it is: %s', (_, payload) => {
    expect(controlRowsFrom(payload)).toBeNull();
  });
});

describe('keptLayoutState', () => {
  const first = 'setLayoutState: {"controlMap":{"/slider/1":"Slider"}}';
  const second = 'setLayoutState: {"controlMap":{"/button/2":"Button"}}';
  // [name, messages in order, what a map made after them starts from]
  it.each<[string, string[], string | null]>([
    ['nothing yet', [], null],
    ['the latest state that sets a list', [first, second], second],
    ['an empty object sets the empty list', [first, 'setLayoutState: {"controlMap":{}}'], 'setLayoutState: {"controlMap":{}}'],
    ['a list counts as a control map', ['setLayoutState: {"controlMap":["Button"]}'], 'setLayoutState: {"controlMap":["Button"]}'],
    ['states that leave the list keep the kept one', [first, 'setLayoutState: {"controlMap":null}', 'setLayoutState: {"audienceSize":3}',
      'setLayoutState: {"controlMap":5}', 'setLayoutState: {not json', 'setLayoutState: []'], first],
    ['other messages change nothing', [first, '{"action":"tarvexVotes","data":{}}', 'SetLayoutState: {"controlMap":{}}', ''], first],
  ])('%s', (_name, messages, expected) => {
    let kept: string | null = null;
    for (const m of messages) kept = keptLayoutState(kept, m);
    expect(kept).toBe(expected);
    // The map made from the kept text shows what a map that saw every message would show.
    if (expected !== null) expect(controlRowsFrom(expected)).not.toBeNull();
  });
});

// Layout states come by the hundred a second, and most change only the audience size: such a
// state is neither parsed nor made into rows again.
describe('states that leave the control map as it is', () => {
  const withSize = (size: number, controlMap: string) => layout(controlMap).replace('"audienceSize":3', `"audienceSize":${size}`);
  const thousand = `{${Array.from({ length: 1000 }, (_, i) => `"/c/${i}":"Slider"`).join(',')}}`;
  afterEach(() => vi.restoreAllMocks());

  it('the reader parses only a state whose controlMap text changed', () => {
    const reader = new ControlListReader();
    expect(reader.rowsFrom(withSize(1, thousand))).toHaveLength(1000);
    const parse = vi.spyOn(JSON, 'parse');
    for (let size = 2; size < 50; size++) expect(reader.rowsFrom(withSize(size, thousand))).toBeNull();
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();
    expect(reader.rowsFrom(withSize(3, '{"/b/2":"Button"}'))?.map((r) => r.label)).toEqual(['Button 2']);
    // A state that leaves the list is not the list read last.
    expect(reader.rowsFrom(withSize(4, 'null'))).toBeNull();
    expect(reader.rowsFrom(withSize(5, thousand))).toHaveLength(1000);
    expect(reader.rowsFrom('{"action":"other"}')).toBeNull();
    expect(reader.rowsFrom(withSize(6, '{"/b/2":"Button"}'))).toHaveLength(1);
  });

  it('the kept state stays, unparsed, while its controlMap text does', () => {
    const kept = keptLayoutState(null, withSize(1, thousand));
    const parse = vi.spyOn(JSON, 'parse');
    for (let size = 2; size < 50; size++) expect(keptLayoutState(kept, withSize(size, thousand))).toBe(kept);
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();
    const next = withSize(9, '{"/b/2":"Button"}');
    expect(keptLayoutState(kept, next)).toBe(next);
  });

  // The text is found without parsing, so it must give up on any text rather than hang or
  // match wrongly; null sends the state to the full reading.
  it.each<[string, string, string | null]>([
    ['compact', '{"a":1,"controlMap":{"/x":"B"},"b":[1,2]}', '{"/x":"B"}'],
    ['spaced', ' { "controlMap" : [ "B" , {"k":"}"} ] , "z" : null } ', '[ "B" , {"k":"}"} ]'],
    ['the last of two', '{"controlMap":{},"controlMap":{"/y":"T"}}', '{"/y":"T"}'],
    ['a nested controlMap is no member', '{"x":{"controlMap":{"/a":"B"}}}', null],
    ['a scalar', '{"controlMap":null}', 'null'],
    ['none', '{"audienceSize":3}', null],
    ['not an object', '["controlMap",{}]', null],
    ['an unterminated key', '{"controlMap', null],
    ['an unterminated string', '{"controlMap":{"/a":"B}', null],
    ['an unclosed map', '{"controlMap":{"/a":"B"', null],
    ['an unclosed state', '{"controlMap":{"/a":"B"}', null],
    ['no colon', '{"controlMap" {"/a":"B"}}', null],
    ['no value', '{"controlMap":}', null],
    ['escaped key', '{"control\\u004dap":{"/a":"B"}}', null],
    ['empty', '', null],
  ])('%s', (_name, text, expected) => {
    expect(controlMapText(text)).toBe(expected);
  });
});

describe('schemaText', () => {
  it.each([
    ['Button', 'impulse'],
    ['Toggle', 'T/F'],
    ['Slider', 'float: 0-1'],
    ['XYPad', 'float: x, float: y'],
    ['Accelerometer', 'str: gesture, float: vX/vY/vZ, int: duration, int: timeMs'],
    ['Gyroscope', 'int: pitch/yaw/roll, int: timeMs'],
    ['Tap', 'float: x/y, int: count, int: timeMs'],
    ['Swipe', 'float: startX/Y/endX/Y, int: timeMs'],
    ['String', 'string: value'],
    ['Index', 'int: value'],
    ['slider', '—'],
    ['Knob', '—'],
    ['toString', '—'],
  ])('%s: %s', (type, text) => {
    expect(schemaText(type)).toBe(text);
  });
});

describe('valueText', () => {
  it.each([
    [[0.5, 'abc', true], '0.50, abc, true'],
    [[3], '3.00'],
    [[-0.001], '-0.00'],
    [[0.125], '0.13'],
    [[1.005], '1.00'],
    [[-2.5], '-2.50'],
    [[0.30000001192092896], '0.30'],
    [[1e21], '1e+21'],
    [[-1e21], '-1e+21'],
    [[999999999999999900000], '999999999999999868928.00'],
    [['inf', '-inf', 'NaN'], 'inf, -inf, NaN'],
    [[false, null], 'false, null'],
    [[[1.5, 'a', [2, 0.1]]], '1.5,a,2,0.1'],
    [[], ''],
  ])('%j reads %j', (args, text) => {
    expect(valueText(args)).toBe(text);
  });
});

// The page's two clocks as a test moves them: `advance` moves both, `stepWall` only the wall
// clock, as a correction of the system clock does.
function testClock(wall = 1_700_000_000_000) {
  let mono = 0;
  return {
    now: () => wall,
    monotonic: () => mono,
    advance(ms: number) {
      wall += ms;
      mono += ms;
    },
    stepWall(ms: number) {
      wall += ms;
    },
  };
}

describe('live values', () => {
  it('counts each address from 1, keeps addresses without rows, and lights for 500 ms', () => {
    const clock = testClock();
    const live = new LiveValues(clock);
    clock.advance(1000);
    live.record({ address: '/a', args: [1] });
    live.record({ address: '/none', args: [] });
    clock.advance(400);
    live.record({ address: '/a', args: [0.5, 'abc', true] });
    expect(live.get('/a')).toEqual({ args: [0.5, 'abc', true], count: 2, lastUpdate: 1_700_000_001_400, receivedAt: 1400 });
    expect(live.size).toBe(2);
    expect(isLit(live.get('/a'), 1899)).toBe(true);
    expect(isLit(live.get('/a'), 1900)).toBe(false);
    expect(isLit(live.get('/b'), 1000)).toBe(false);
  });

  // A value for /a, then a step of the system clock; what the map draws 499 and 500 ms after
  // the value, and when it sets its timer to darken the row.
  it.each([
    ['no step', 0],
    ['back 10 minutes', -600_000],
    ['back 1 s', -1000],
    ['forward 1 s', 1000],
    ['forward an hour', 3_600_000],
  ])('a row darkens 500 ms after its value, whatever the wall clock does: %s', (_, step) => {
    const clock = testClock();
    const live = new LiveValues(clock);
    const rows = controlRowsFrom('setLayoutState: {"controlMap":{"/a":"Slider","/b":"Button"}}')!;
    clock.advance(1000);
    live.record({ address: '/a', args: [0.5] });
    clock.stepWall(step);
    const at = (ms: number) => {
      clock.advance(ms - clock.monotonic());
      const view = mapView(rows, live, clock.monotonic());
      return { lit: view.shown.map((r) => r.lit), darkIn: view.nextDark - clock.monotonic(), text: view.shown[0].text };
    };
    expect(at(1001)).toEqual({ lit: [true, false], darkIn: 499, text: '0.50' });
    expect(at(1499)).toEqual({ lit: [true, false], darkIn: 1, text: '0.50' });
    expect(at(1500)).toEqual({ lit: [false, false], darkIn: Infinity, text: '0.50' });
  });
  it.each([
    ['{"address":"/a","args":[1]}', { address: '/a', args: [1] }],
    ['{"address":"/a"}', { address: '/a', args: [] }],
    ['{"args":[1]}', null],
    ['not json', null],
    ['null', null],
  ])('reads the OSC payload %j', (payload, message) => {
    expect(oscMessageFrom(payload)).toEqual(message);
  });
});

it.each([
  [0, '0 controls'],
  [1, '1 control'],
  [2, '2 controls'],
])('row count %d reads %j', (n, text) => {
  expect(rowCountText(n)).toBe(text);
});

describe('visibleRows', () => {
  const m = OVERSCAN_ROWS;
  // [case, rows, row height, top of the first row in the window, window height, drawn range]
  it.each<[string, number, number, number, number, [number, number]]>([
    ['a small list below the top, drawn whole', 40, 36, 300, 600, [0, 40]],
    ['the top of a long list', 5000, 36, 300, 600, [0, 9 + m]],
    ['scrolled into the middle', 5000, 36, -36 * 2490, 600, [2490 - m, 2490 + 17 + m]],
    ['a window between two rows', 5000, 36, -36 * 2490 - 18, 600, [2490 - m, 2490 + 18 + m]],
    ['the end', 5000, 36, -36 * 5000 + 600, 600, [5000 - 17 - m, 5000]],
    ['the list scrolled out above', 5000, 36, -36 * 6000, 600, [5000, 5000]],
    ['the list still below the window', 5000, 36, 1000, 600, [0, m - 11]],
    ['no row measured yet', 5000, 0, 0, 600, [0, 2 * m]],
    ['an empty list', 0, 36, 0, 600, [0, 0]],
  ])('%s', (_, count, height, top, windowHeight, [first, end]) => {
    expect(visibleRows(count, height, top, windowHeight)).toEqual({ first, end });
  });
  it('a view of a range costs its rows and lights only them', () => {
    const rows = controlRowsFrom(`setLayoutState: {"controlMap":{${Array.from({ length: 5000 }, (_, i) => `"/m/${i + 1}":"Slider"`).join(',')}}}`)!;
    const live = new LiveValues({ now: () => 0, monotonic: () => 100 });
    live.record({ address: '/m/4000', args: [1] });
    live.record({ address: '/m/10', args: [0.5] });
    const view = mapView(rows, live, 200, { first: 3990, end: 4010 });
    expect(view.shown.map((r) => r.row.oscAddress)).toEqual(Array.from({ length: 20 }, (_, i) => `/m/${3991 + i}`));
    expect(view.shown.filter((r) => r.lit).map((r) => [r.row.oscAddress, r.text, r.count])).toEqual([['/m/4000', '1.00', 1]]);
    expect(view.nextDark).toBe(600);
  });
});
