// CPU time from /proc, for the benchmarks of the real program: a figure that a busy machine
// does not inflate the way it inflates latency.
import { readFileSync, readdirSync } from 'node:fs';

const ticksPerSecond = 100; // USER_HZ on Linux

// utime + stime of one thread or a whole process (its stat file), in seconds; NaN once gone.
export function cpuSeconds(statPath) {
  try {
    const stat = readFileSync(statPath, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
  } catch {
    return NaN;
  }
}

// The program's web process: the child of the program that runs its page.
export function webProcessOf(pid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith('WebKitWebProces')) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}
