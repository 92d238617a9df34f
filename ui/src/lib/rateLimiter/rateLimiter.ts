// The Rate Limiter section's rules: which parts show for a strategy, the statistics line, and
// the rows of the address aggregator.

import type { MessageTypeMapping } from '$lib/settings/settings';

export type RateLimitStrategy = 'none' | 'discard' | 'aggregate';

// The payload of "rate-limiter-stats".
export interface RateLimiterStats {
  strategy: string;
  rateMs: number;
  queueSize: number;
  messagesQueued: number;
  messagesSent: number;
  messagesDiscarded: number;
  messagesAggregated: number;
}

export const STRATEGIES: { value: RateLimitStrategy; label: string }[] = [
  { value: 'none', label: 'None' },
  { value: 'discard', label: 'Discard' },
  { value: 'aggregate', label: 'Aggregate' },
];

export const MESSAGE_TYPES: { value: string; label: string }[] = [
  { value: 'default', label: 'Default' },
  { value: 'postcard', label: 'Postcard' },
];

export const ADDRESS_PLACEHOLDER = 'OSC Address (e.g., /postcard)';

export function showsRate(strategy: string): boolean {
  return strategy !== 'none';
}

export function showsAggregator(strategy: string): boolean {
  return strategy === 'aggregate';
}

function plain(v: number | undefined | null): string {
  return v === undefined || v === null ? '' : String(v);
}

// The parts of the statistics line, or null while it is hidden. "Discarded" or "Aggregated" is
// chosen by the page's strategy, not by the one the statistics carry.
export function statsParts(strategy: string, stats: Partial<RateLimiterStats> | null): string[] | null {
  if (!stats || !showsRate(strategy)) return null;
  const parts = [`Queue: ${plain(stats.queueSize)}`, `Sent: ${plain(stats.messagesSent)}`];
  if (strategy === 'discard') parts.push(`Discarded: ${plain(stats.messagesDiscarded)}`);
  if (strategy === 'aggregate') parts.push(`Aggregated: ${plain(stats.messagesAggregated)}`);
  return parts;
}

export function emptyMapping(): MessageTypeMapping {
  return { oscAddress: '', messageType: 'default' };
}

// Each returns a new list; rows are matched to mappings by position.
export function removeMapping(list: readonly MessageTypeMapping[], index: number): MessageTypeMapping[] {
  return list.filter((_, i) => i !== index);
}

export function insertMappingAfter(list: readonly MessageTypeMapping[], index: number): MessageTypeMapping[] {
  return [...list.slice(0, index + 1), emptyMapping(), ...list.slice(index + 1)];
}
