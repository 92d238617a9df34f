import { errorText } from '$lib/endpoints/endpoints';

// How many person icons stand for an audience size, and the scale label beside them.

export interface AudienceScale {
  count: number;
  label: string;
}

// Past this the row of icons would only grow off the screen; the popover has the exact size.
export const MAX_GLYPHS = 100;

const STEPS: { upTo: number; per: number; label: string }[] = [
  { upTo: 10, per: 1, label: '' },
  { upTo: 100, per: 10, label: 'x10' },
  { upTo: 1000, per: 100, label: 'x100' },
  { upTo: 10000, per: 1000, label: 'x1k' },
  { upTo: Infinity, per: 10000, label: 'x10k' },
];

// A negative or non-finite size (the layout state's field is signed) counts as no audience.
export function audienceScale(size: number): AudienceScale {
  const n = Number.isFinite(size) && size > 0 ? size : 0;
  if (n === 0) return { count: 0, label: '' };
  const step = STEPS.find((s) => n <= s.upTo)!;
  return { count: Math.ceil(n / step.per), label: step.label };
}

export function glyphCount(scale: AudienceScale): number {
  return Math.min(scale.count, MAX_GLYPHS);
}

// The exact size in the web view's own number format, with digit grouping.
export function audienceSizeText(size: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { useGrouping: true, maximumFractionDigits: 20 }).format(size);
}

// The request that asks the layout service to verify the audience size.
export const VERIFY_AUDIENCE_MESSAGE = JSON.stringify({ action: 'getLayoutStateVerifyAudience', data: {} });

// The page's verification request. Nothing waits for the service's answer: whatever it sends
// back arrives as ordinary session messages.
export async function requestAudienceVerification(
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
  log: (text: string) => void,
): Promise<void> {
  try {
    await invoke('ws_send_to_layout', { message: VERIFY_AUDIENCE_MESSAGE });
    log('Sent audience verification request');
  } catch (e) {
    console.error('Failed to send verification request:', e);
    log(`Verification error: ${errorText(e)}`);
  }
}
