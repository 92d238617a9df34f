import { describe, expect, it } from 'vitest';
import { capitalise, connectionButtonLook, jsonProjectMessage, oscProjectMessage, oscSettingsArgs, rateLimiterArgs, storedRateLimiterNotes } from './pageRules';
import { defaultSettings, type UiSettings } from '$lib/settings/settings';

describe('connectionButtonLook', () => {
  it.each([
    ['disconnected', 'Connect', 'btn btn-sm', false],
    ['connecting', 'Connecting', 'btn btn-sm btn-warning', true],
    ['connected', 'Connected', 'btn btn-sm btn-success', false],
    ['error', 'Connect', 'btn btn-sm btn-error', false],
  ])('%s', (state, label, className, spinner) => {
    expect(connectionButtonLook(state)).toEqual({ label, className, spinner, tooltip: `Connection status: ${state}` });
  });

  it('writes the state of the tooltip in lower case', () => {
    expect(connectionButtonLook('Weird').tooltip).toBe('Connection status: weird');
  });
});

describe('capitalise', () => {
  it.each([
    ['disconnected', 'Disconnected'],
    ['error', 'Error'],
    ['', ''],
  ])('%s', (text, expected) => expect(capitalise(text)).toBe(expected));
});

describe('rateLimiterArgs', () => {
  it('sends the rows as two-element lists in row order and null for an emptied number', () => {
    const s = { ...defaultSettings(), rateLimitStrategy: 'aggregate', rateLimitMs: null,
      messageTypeMappings: [{ oscAddress: '/b', messageType: 'postcard' }, { oscAddress: '/a', messageType: 'default' }] };
    expect(rateLimiterArgs(s, true)).toEqual({ strategy: 'aggregate', rateMs: null, maxQueueSize: 1000,
      messageTypeMappings: [['/b', 'postcard'], ['/a', 'default']] });
  });
});

// settings.json as a hand or another build wrote it: each push carries the types its command
// reads, the values as the fields show them, and nothing of another type.
describe('pushes of stored values of another type', () => {
  const stored = (values: Record<string, unknown>) => ({ ...defaultSettings(), ...values }) as UiSettings;
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a port stored as a number', { oscPort: 7000 }, { port: '7000' }],
    ['an address stored as a number', { oscIp: 5 }, { ip: '5' }],
    ['a port stored as an object', { oscPort: { p: 1 } }, { port: '9000' }],
    ['the float flag stored as text', { conformArgsToFloat: 'true' }, { conformArgsToFloat: true }],
    ['the float flag stored as a number', { conformArgsToFloat: 0 }, { conformArgsToFloat: false }],
  ])('%s', (_name, values, pushed) => {
    expect(oscSettingsArgs(stored(values))).toEqual({ ip: '127.0.0.1', port: '9000', conformArgsToFloat: false, ...pushed });
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a rate stored as text', { rateLimitMs: '50' }, { rateMs: 50 }],
    ['a rate stored as text that is no number', { rateLimitMs: 'fast' }, { rateMs: 16 }],
    ['a queue bound beyond the 64-bit range', { rateLimitMaxQueueSize: 1e20 }, { maxQueueSize: 1000 }],
    ['a queue bound stored as text', { rateLimitMaxQueueSize: '500' }, { maxQueueSize: 500 }],
    ['a rate stored as a fraction', { rateLimitMs: 20.5 }, { rateMs: 16 }],
    ['a rate stored below zero', { rateLimitMs: -5 }, { rateMs: 16 }],
    ['a queue bound stored as a fraction', { rateLimitMaxQueueSize: 50.5 }, { maxQueueSize: 1000 }],
    ['a queue bound stored below zero', { rateLimitMaxQueueSize: -1 }, { maxQueueSize: 1000 }],
    ['an aggregate strategy with a fractional rate: the strategy and the rows in force',
      { rateLimitStrategy: 'aggregate', rateLimitMs: 20.5, messageTypeMappings: [{ oscAddress: '/a', messageType: 'postcard' }] },
      { strategy: 'aggregate', messageTypeMappings: [['/a', 'postcard']] }],
    ['a strategy in another case', { rateLimitStrategy: 'Discard' }, { strategy: 'none' }],
    ['a strategy stored as a number', { rateLimitStrategy: 2 }, { strategy: 'none' }],
    ['rows of another shape among rows', { messageTypeMappings: [{ oscAddress: '/a', messageType: 'postcard' },
      { oscAddress: '/b', messageType: 5 }, null, ['/c', 'default'], { oscAddress: '/d', messageType: 'default', note: 1 }] },
    { messageTypeMappings: [['/a', 'postcard'], ['/d', 'default']] }],
  ])('%s', (_name, values, pushed) => {
    expect(rateLimiterArgs(stored(values), false)).toEqual({ strategy: 'none', rateMs: 16, maxQueueSize: 1000, messageTypeMappings: [], ...pushed });
  });

  // Once the user types in "Rate (ms)", an emptied field, a fraction and a negative number are
  // pushed as typed, for the program to refuse; the queue bound has no field and stays the stored
  // value read as a bound.
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a fraction typed', { rateLimitMs: 16.5 }, { rateMs: 16.5 }],
    ['a negative number typed', { rateLimitMs: -5 }, { rateMs: -5 }],
    ['an emptied field', { rateLimitMs: null }, { rateMs: null }],
    ['a whole number typed', { rateLimitMs: 40 }, { rateMs: 40 }],
    ['a fraction typed beside a fractional queue bound', { rateLimitMs: 16.5, rateLimitMaxQueueSize: 50.5 }, { rateMs: 16.5 }],
  ])('typed: %s', (_name, values, pushed) => {
    expect(rateLimiterArgs(stored(values), true)).toEqual({ strategy: 'none', rateMs: 16, maxQueueSize: 1000, messageTypeMappings: [], ...pushed });
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ['values the program takes', { rateLimitMs: 20, rateLimitMaxQueueSize: '500' }, []],
    ['a fractional rate and a negative bound', { rateLimitMs: 20.5, rateLimitMaxQueueSize: -5 }, [
      'Rate Limiter: the stored rate (ms) 20.5 cannot be used; 16 is in force',
      'Rate Limiter: the stored queue size -5 cannot be used; 1000 is in force',
    ]],
    ['a rate as text that is no number, a bound beyond range', { rateLimitMs: 'fast', rateLimitMaxQueueSize: 1e20 }, [
      'Rate Limiter: the stored rate (ms) "fast" cannot be used; 16 is in force',
      'Rate Limiter: the stored queue size 100000000000000000000 cannot be used; 1000 is in force',
    ]],
    ['a rate as a list', { rateLimitMs: [5] }, ['Rate Limiter: the stored rate (ms) [5] cannot be used; 16 is in force']],
  ])('the console notes of stored values: %s', (_name, values, notes) => {
    expect(storedRateLimiterNotes(stored(values))).toEqual(notes);
  });
});

describe('project messages', () => {
  it.each([
    ['an action', '{"action":"tarvexVotes","data":1}', true],
    ['no action', '{"data":1}', false],
    ['an empty action', '{"action":""}', false],
    ['a false action', '{"action":false}', false],
    ['a zero action', '{"action":0}', false],
    ['a null action', '{"action":null}', false],
    ['a layout state text', 'setLayoutState: {"audienceSize":1}', false],
    ['JSON null', 'null', false],
    ['a number', '5', false],
  ])('incoming-message with %s', (_name, payload, handed) => {
    const message = jsonProjectMessage(payload, 42);
    expect(message === null ? false : message.type === 'json' && message.timestamp === 42).toBe(handed);
  });

  it('an OSC payload gives its address and arguments, and a broken one throws', () => {
    expect(oscProjectMessage('{"address":"/vote/a","args":[1,"x"]}', 9)).toEqual({ type: 'osc', address: '/vote/a', args: [1, 'x'], timestamp: 9 });
    expect(() => oscProjectMessage('{', 9)).toThrow();
  });
});
