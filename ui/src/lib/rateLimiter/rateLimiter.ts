// The Rate Limiter section's rules: which parts show for a strategy, the statistics line, and
// the rows of the address aggregator.

import { isMapping, type MessageTypeMapping } from '$lib/settings/settings';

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

/**
 * The strategy the select shows and the push carries: the stored text when it is exactly one of
 * the three (the command compares byte for byte), else the default "none".
 */
export function shownStrategy(value: unknown): RateLimitStrategy {
  return STRATEGIES.find((s) => s.value === value)?.value ?? 'none';
}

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

// The list keeps its rows as stored. Only rows with a text address and a text type are shown and
// sent to the limiter (the command refuses the whole push for any other pair); the others stay in
// their place in the list, and so in the file.
export function mappingPairs(list: readonly unknown[]): [string, string][] {
  return list.filter(isMapping).map((row) => [row.oscAddress, row.messageType]);
}

/** The rows the aggregator shows, each with its place in the whole list. */
export function shownRows(list: readonly unknown[]): { row: MessageTypeMapping; index: number }[] {
  return list.flatMap((row, index) => (isMapping(row) ? [{ row, index }] : []));
}

// Each returns a new list; rows are matched to mappings by their position in the whole list.
/** The placeholder row turned into a real one, after the rows that are not shown. */
export function withFirstMapping<T>(list: readonly T[]): (T | MessageTypeMapping)[] {
  return [...list, emptyMapping()];
}

export function removeMapping<T>(list: readonly T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

export function insertMappingAfter<T>(list: readonly T[], index: number): (T | MessageTypeMapping)[] {
  return [...list.slice(0, index + 1), emptyMapping(), ...list.slice(index + 1)];
}
