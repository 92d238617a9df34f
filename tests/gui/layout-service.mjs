// The layout service as the connect dialog meets it: an output page on loopback that carries
// a QE token and the session's socket URL, beside the WebSocket peer of ws-peer.mjs that takes
// the session and records the address each session asked for.
import { createServer } from 'node:http';
import { startLayoutService as startSocketPeer } from './ws-peer.mjs';

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');

// A token the program accepts: readable claims with the "layoutDestination" permission. The
// signature is never checked by the program.
export function makeToken(layoutId, permissions = ['layoutDestination']) {
  return [
    b64url({ alg: 'HS256', typ: 'JWT' }),
    b64url({ type: 'destination', properties: { id: `dest-${layoutId}`, layoutId, permissions } }),
    'c2lnbmF0dXJl',
  ].join('.');
}

export async function startOutputService({ token }) {
  const sessions = [];
  const peer = await startSocketPeer({
    onClient(client) {
      const session = { url: client.url, open: true };
      sessions.push(session);
      // The peer's sockets stay half-open after the program's FIN: end this side too.
      client.socket.on('end', () => {
        session.open = false;
        client.socket.end();
      });
      client.socket.on('close', () => { session.open = false; });
    },
  });
  const socketUrl = `${peer.url}/socket`;
  const page = createServer((req, res) => {
    if (!req.url.startsWith('/output/')) {
      res.writeHead(404).end('Not Found');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><html><head><title>Output</title></head><body>
<div id="layout">layout output</div>
<script>window.config = { "token": "${token}", "socketUrl": "${socketUrl}" };</script>
</body></html>`);
  });
  await new Promise((resolve) => page.listen(0, '127.0.0.1', resolve));
  return {
    sessions,
    socketUrl,
    outputUrl: (layoutId) => `http://127.0.0.1:${page.address().port}/output/${layoutId}`,
    openSessions: () => sessions.filter((s) => s.open),
    async close() {
      page.closeAllConnections();
      await new Promise((resolve) => page.close(resolve));
      await peer.close();
    },
  };
}
