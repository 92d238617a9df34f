// Keyboard focus of a modal dialog: Tab and Shift+Tab walk the dialog's own controls and wrap
// at either end, so the page behind the dialog is never reached.

const candidates = 'button, input, textarea, select, a[href], [tabindex]';

/** The dialog's controls that Tab can reach, in document order. */
export function focusableIn(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(candidates)).filter(
    (el) =>
      !(el as HTMLButtonElement).disabled &&
      el.getAttribute('tabindex') !== '-1' &&
      el.getClientRects().length > 0,
  );
}

/**
 * Where Tab (or Shift+Tab when `backwards`) takes the focus among `count` controls, from the
 * control at `index` (-1 when the focus is on none of them). Null when there is no control:
 * the focus then stays on the dialog itself.
 */
export function nextFocus(count: number, index: number, backwards: boolean): number | null {
  if (count <= 0) return null;
  if (index < 0 || index >= count) return backwards ? count - 1 : 0;
  return (index + (backwards ? count - 1 : 1)) % count;
}
