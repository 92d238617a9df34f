import { describe, expect, it } from 'vitest';
import { insertMappingAfter, removeMapping, showsAggregator, showsRate, statsParts } from './rateLimiter';
import type { MessageTypeMapping } from '$lib/settings/settings';

const stats = { strategy: 'none', rateMs: 16, queueSize: 2, messagesQueued: 9, messagesSent: 7, messagesDiscarded: 3, messagesAggregated: 4 };

describe('what a strategy shows', () => {
  it.each([
    ['none', false, false, null],
    ['discard', true, false, ['Queue: 2', 'Sent: 7', 'Discarded: 3']],
    ['aggregate', true, true, ['Queue: 2', 'Sent: 7', 'Aggregated: 4']],
  ])('%s', (strategy, rate, aggregator, line) => {
    expect(showsRate(strategy)).toBe(rate);
    expect(showsAggregator(strategy)).toBe(aggregator);
    // The counter is chosen by the page's strategy, not by the statistics' own.
    expect(statsParts(strategy, stats)).toEqual(line);
  });
  it('hides the line without statistics and shows a missing number as nothing', () => {
    expect(statsParts('discard', null)).toBeNull();
    expect(statsParts('discard', { queueSize: 0 })).toEqual(['Queue: 0', 'Sent: ', 'Discarded: ']);
  });
});

describe('aggregator rows', () => {
  const rows: MessageTypeMapping[] = [
    { oscAddress: '/a', messageType: 'postcard' },
    { oscAddress: '/b', messageType: 'default' },
    { oscAddress: '/c', messageType: 'postcard' },
  ];
  it('"+" inserts an empty default row right after its row', () => {
    expect(insertMappingAfter(rows, 1).map((m) => m.oscAddress)).toEqual(['/a', '/b', '', '/c']);
    expect(insertMappingAfter(rows, 1)[2]).toEqual({ oscAddress: '', messageType: 'default' });
  });
  it('"−" removes exactly its row, the last one too', () => {
    expect(removeMapping(rows, 1).map((m) => m.oscAddress)).toEqual(['/a', '/c']);
    expect(removeMapping([rows[0]], 0)).toEqual([]);
  });
});
