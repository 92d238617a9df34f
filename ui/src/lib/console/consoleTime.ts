// The console's time column: local time, 24-hour clock, two-digit fields and milliseconds.
const timeFormat = new Intl.DateTimeFormat('en-US', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

export function formatConsoleTime(timestamp: number): string {
  const date = new Date(timestamp);
  let hour = '00';
  let minute = '00';
  let second = '00';
  for (const part of timeFormat.formatToParts(date)) {
    if (part.type === 'hour') hour = part.value;
    else if (part.type === 'minute') minute = part.value;
    else if (part.type === 'second') second = part.value;
  }
  // Some engines give "24" for midnight with a 24-hour clock; the console shows 00.
  if (hour === '24') hour = '00';
  const ms = String(date.getMilliseconds()).padStart(3, '0');
  return `${hour}:${minute}:${second}.${ms}`;
}
