// A fake of the cloud layout service on loopback for the window tests: an output page that
// carries a QE token and the session's socket URL, and a WebSocket endpoint that accepts the
// program's session (the upgrade handshake of RFC 6455, written out here since Node has no
// WebSocket server of its own) and records the address each session asked for.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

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

export async function startLayoutService({ token }) {
  const sessions = [];
  const sockets = new Set();
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (!url.pathname.startsWith('/output/')) {
      res.writeHead(404).end('Not Found');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><html><head><title>Output</title></head><body>
<div id="layout">layout output</div>
<script>window.config = { "token": "${token}", "socketUrl": "${service.socketUrl}" };</script>
</body></html>`);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (!key || req.headers.upgrade?.toLowerCase() !== 'websocket') {
      socket.end('HTTP/1.1 400 Bad Request\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const session = { url: req.url, open: true };
    sessions.push(session);
    socket.on('data', (data) => {
      // A client frame is always masked; only the opcode matters here. A close is answered
      // with a close (status 1000), as the protocol asks.
      if ((data[0] & 0x0f) === 0x8) socket.end(Buffer.from([0x88, 0x02, 0x03, 0xe8]));
    });
    // The server's sockets stay half-open after the peer's FIN: end this side too.
    socket.on('end', () => {
      session.open = false;
      socket.end();
    });
    socket.on('close', () => { session.open = false; });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const service = {
    sessions,
    socketUrl: `ws://127.0.0.1:${port}/socket`,
    outputUrl: (layoutId) => `http://127.0.0.1:${port}/output/${layoutId}`,
    openSessions: () => sessions.filter((s) => s.open),
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  return service;
}
