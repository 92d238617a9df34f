// settings.json is outside input: any key may hold a value of another type, and the file keeps
// it as stored until the user edits its field. The page shows such a value in the form its field
// takes and pushes exactly that, in the JSON type the command reads; a value with no such form
// stands as the setting's default, so it never makes the command refuse the other values of a
// push.

/** A text field: a text as it is, a number or a flag as the field writes it, else the default. */
export function asText(value: unknown, fallback: string): string {
  if (typeof value === 'string') return value;
  if ((typeof value === 'number' && Number.isFinite(value)) || typeof value === 'boolean') return String(value);
  return fallback;
}

/** A checkbox is ticked by any value the page reads as true, as every flag of the page is read. */
export function asFlag(value: unknown): boolean {
  return Boolean(value);
}

// A number, or a text that is exactly a number's own decimal form ("50", not "050", " 50" or "5e1").
function asNumber(value: unknown): number | undefined {
  if (typeof value === 'number') return value;
  if (typeof value !== 'string') return undefined;
  const n = Number(value);
  return Number.isFinite(n) && String(n) === value ? n : undefined;
}

// The command reads a 64-bit unsigned integer: a fraction, a negative number or one from 2^64 up
// is refused, and so is null.
const unsignedLimit = 2 ** 64;

/** A 64-bit unsigned integer argument: the value when it reads as one, else the default. */
export function asUnsigned(value: unknown, fallback: number): number {
  const n = asNumber(value);
  return n !== undefined && Number.isInteger(n) && n >= 0 && n < unsignedLimit ? n : fallback;
}

/** Whether the program takes the value as a 64-bit unsigned integer as it stands. */
export function takesUnsigned(value: unknown): boolean {
  return !Number.isNaN(asUnsigned(value, Number.NaN));
}

/**
 * What a number field shows: once the user has typed in it, what was typed (a number, or null
 * once emptied) as it stands; a stored value as the unsigned integer it is pushed as.
 */
export function shownUnsigned(value: unknown, fallback: number, typed: boolean): number | null {
  return typed && (typeof value === 'number' || value === null) ? value : asUnsigned(value, fallback);
}

/**
 * What a number field pushes: once the user has typed in it, what the field shows (shownUnsigned),
 * so an emptied field (null), a fraction or a negative number goes as it stands, for the program
 * to refuse and the settings synchronisation to report, as for any value typed there: the field
 * never shows one value while another is silently in force. A stored value, and any other, as
 * asUnsigned reads it, so that a value the program cannot take never makes it refuse the whole
 * push.
 */
export function pushedUnsigned(value: unknown, fallback: number, typed: boolean): number | null {
  return shownUnsigned(value, fallback, typed);
}
