import { describe, expect, it } from 'vitest';
import { capitalise, connectionButtonLook, jsonProjectMessage, oscProjectMessage, rateLimiterArgs } from './pageRules';
import { defaultSettings } from '$lib/settings/settings';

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
    expect(rateLimiterArgs(s)).toEqual({ strategy: 'aggregate', rateMs: null, maxQueueSize: 1000,
      messageTypeMappings: [['/b', 'postcard'], ['/a', 'default']] });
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
