// A small WebSocket server on loopback that plays the layout service: it accepts the program's
// session and sends text frames. Enough of RFC 6455 for that: the handshake, unmasked text
// frames out, and the client's close and ping frames answered.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

const guid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  let header;
  if (body.length < 126) {
    header = Buffer.from([0x80 | opcode, body.length]);
  } else if (body.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(body.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([header, body]);
}

/** The frame of one text message, to send many times over. */
export const textFrame = (text) => frame(0x1, text);

/**
 * Starts the server on 127.0.0.1 (a port the system picks). Each accepted client is a
 * {socket, url, send(text), sendRaw(buffer), close()}; `clients` holds them, `onClient` is
 * called for each new one and `onText` with the client and the text of each text frame it sends.
 */
export async function startLayoutService({ onClient, onText } = {}) {
  const clients = [];
  const server = createServer((req, res) => res.writeHead(426).end());
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (!key) {
      socket.destroy();
      return;
    }
    const accept = createHash('sha1').update(key + guid).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    const client = {
      socket,
      url: req.url,
      send: (text) => socket.write(textFrame(text)),
      sendRaw: (buffer) => socket.write(buffer),
      close: () => {
        try {
          socket.end(frame(0x8, Buffer.from([0x03, 0xe8])));
        } catch {}
      },
    };
    let pending = Buffer.alloc(0);
    socket.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      // Client frames are masked; only their opcodes matter here.
      while (pending.length >= 2) {
        const opcode = pending[0] & 0x0f;
        let length = pending[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (pending.length < 4) return;
          length = pending.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (pending.length < 10) return;
          length = Number(pending.readBigUInt64BE(2));
          offset = 10;
        }
        const masked = (pending[1] & 0x80) !== 0;
        const total = offset + (masked ? 4 : 0) + length;
        if (pending.length < total) return;
        const mask = masked ? pending.subarray(offset, offset + 4) : null;
        const body = Buffer.from(pending.subarray(total - length, total));
        if (mask) for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
        pending = pending.subarray(total);
        if (opcode === 0x8) client.close();
        else if (opcode === 0x9) socket.write(frame(0xa, body));
        else if (opcode === 0x1) onText?.(client, body.toString('utf8'));
      }
    });
    socket.on('error', () => {});
    clients.push(client);
    onClient?.(client);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `ws://127.0.0.1:${server.address().port}`,
    clients,
    async close() {
      for (const c of clients) c.socket.destroy();
      await new Promise((ok) => server.close(ok));
    },
  };
}

/** An OSC message with int32 and string arguments, and float32 ones given as {f: value}, as the
 * layout service relays it. */
export function oscMessage(address, args) {
  const pad = (b) => Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]);
  const text = (s) => pad(Buffer.from(s, 'utf8'));
  let tags = ',';
  const parts = [];
  for (const a of args) {
    if (typeof a === 'number') {
      tags += 'i';
      const b = Buffer.alloc(4);
      b.writeInt32BE(a);
      parts.push(b);
    } else if (typeof a === 'object' && a !== null && 'f' in a) {
      tags += 'f';
      const b = Buffer.alloc(4);
      b.writeFloatBE(a.f);
      parts.push(b);
    } else {
      tags += 's';
      parts.push(text(String(a)));
    }
  }
  return Buffer.concat([text(address), text(tags), ...parts]);
}

/** The service's text for one audience action carrying an OSC message. */
export function audienceAction(address, args) {
  return JSON.stringify({ action: 'audienceAction', data: oscMessage(address, args).toString('base64') });
}
