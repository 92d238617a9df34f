// Draws the interface's own images in Debian's Chromium and writes them into static/:
// the header logo (WebP with alpha) and the page icon (PNG, 8-bit grey with alpha).
// Run from ui/: `node tools/make-images.mjs`. The results are committed.
import { readFileSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const font = readFileSync('node_modules/@fontsource/inter/files/inter-latin-700-normal.woff2').toString('base64');

function crc32(buf) {
  let c;
  let crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// PNG colour type 4 (grey + alpha, 8 bits each) from RGBA pixels.
function greyAlphaPng(width, height, rgba) {
  const raw = Buffer.alloc(height * (1 + width * 2));
  for (let y = 0; y < height; y++) {
    raw[y * (1 + width * 2)] = 0;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const o = y * (1 + width * 2) + 1 + x * 2;
      raw[o] = Math.round(0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2]);
      raw[o + 1] = rgba[i + 3];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 4;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage();
  await page.setContent('<html><body></body></html>');
  const result = await page.evaluate(async (fontData) => {
    const face = new FontFace('Mark', `url(data:font/woff2;base64,${fontData})`, { weight: '700' });
    document.fonts.add(await face.load());

    // The mark: a ring with a rising bar inside, then the word, all white on transparency.
    const drawMark = (ctx, cx, cy, r, colour) => {
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.lineWidth = r * 0.22;
      ctx.beginPath();
      ctx.arc(cx, cy, r - ctx.lineWidth / 2, 0, Math.PI * 2);
      ctx.stroke();
      const w = r * 0.2;
      const heights = [0.5, 0.8, 1.1];
      heights.forEach((h, i) => {
        const x = cx - r * 0.45 + i * r * 0.33;
        ctx.fillRect(x, cy + r * 0.42 - r * h * 0.7, w, r * h * 0.7);
      });
    };

    const logo = document.createElement('canvas');
    logo.width = 1306;
    logo.height = 236;
    const l = logo.getContext('2d');
    drawMark(l, 118, 118, 112, '#ffffff');
    l.fillStyle = '#ffffff';
    // The word fills the room right of the mark, with a little air between the letters.
    const text = 'NORVU';
    const room = 1306 - 262;
    const gap = 24;
    l.font = '700 100px Mark';
    const size = (100 * (room - gap * (text.length - 1))) / l.measureText(text).width;
    l.font = `700 ${size}px Mark`;
    l.textBaseline = 'middle';
    let x = 262;
    for (const ch of text) {
      l.fillText(ch, x, 124);
      x += l.measureText(ch).width + gap;
    }

    const icon = document.createElement('canvas');
    icon.width = 128;
    icon.height = 128;
    const i = icon.getContext('2d');
    drawMark(i, 64, 64, 62, '#202020');
    return {
      webp: logo.toDataURL('image/webp', 1),
      icon: Array.from(i.getImageData(0, 0, 128, 128).data),
    };
  }, font);
  if (!result.webp.startsWith('data:image/webp;base64,')) throw new Error('this browser cannot write WebP');
  writeFileSync('static/NorvuLogo-White-trimmed.webp', Buffer.from(result.webp.split(',')[1], 'base64'));
  writeFileSync('static/favicon.png', greyAlphaPng(128, 128, Uint8Array.from(result.icon)));
} finally {
  await browser.close();
}
