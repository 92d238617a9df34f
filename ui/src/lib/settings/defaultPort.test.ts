import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { describe, expect, it } from 'vitest';
import { defaultSettings } from './settings';

// The WebSocket server's default port must be one that a user without privileges can bind:
// the system keeps the ports below net.ipv4.ip_unprivileged_port_start (1024 on Debian) for
// root. The server binds 0.0.0.0, as here. A port another program holds at the moment
// answers EADDRINUSE, which is not what is tested.
const bindScript = `
  const server = require('node:net').createServer();
  server.on('error', (e) => { console.log(e.code); process.exit(0); });
  server.listen(Number(process.argv[1]), '0.0.0.0', () => { console.log('bound'); server.close(); });
`;

/** "bound", or the error code of the bind, for a user without privileges. */
async function bindAsUser(port: number): Promise<string> {
  if (process.getuid?.() !== 0) {
    return new Promise((done) => {
      const server = createServer();
      server.on('error', (e: NodeJS.ErrnoException) => done(e.code ?? String(e)));
      server.listen(port, '0.0.0.0', () => server.close(() => done('bound')));
    });
  }
  const run = spawnSync(
    'setpriv',
    ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', bindScript, String(port)],
    { encoding: 'utf8', timeout: 10000 },
  );
  if (run.error) throw run.error;
  return run.stdout.trim();
}

const firstFreePort = Number(readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8'));

describe('the WebSocket server default port', () => {
  it('is 8080, which a user without privileges may bind', async () => {
    const port = defaultSettings().wsServerPort;
    expect(['bound', 'EADDRINUSE']).toContain(await bindAsUser(port as number));
    expect(port).toBe(8080);
  });

  it.skipIf(firstFreePort <= 80)('is checked by a bind that is refused a reserved port', async () => {
    expect(await bindAsUser(80)).toBe('EACCES');
  });
});
