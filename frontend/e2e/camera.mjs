// A headless Chromium whose camera is a fake capture device showing one QR code, for the pairing
// checks that scan a code. One browser per code text, closed with closeCameraBrowsers().
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import QRCode from 'qrcode';
import { watchBrowser } from './browser.mjs';

const browsers = new Map();
let dir;

/** A few frames of 4:2:0 video showing the QR code in black on white. */
function qrVideo(text, file) {
  const qr = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const W = 640, H = 480, n = qr.modules.size, scale = Math.floor(400 / (n + 8)), size = scale * (n + 8);
  const x0 = (W - size) / 2, y0 = (H - size) / 2;
  const y = Buffer.alloc(W * H, 235);
  for (let r = 0; r < n; r++)
    for (let c = 0; c < n; c++)
      if (qr.modules.get(r, c))
        for (let dy = 0; dy < scale; dy++) y.fill(16, (y0 + (r + 4) * scale + dy) * W + x0 + (c + 4) * scale, (y0 + (r + 4) * scale + dy) * W + x0 + (c + 5) * scale);
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame, frame]));
}

/** The browser whose camera shows `text` as a QR code. */
export async function cameraBrowser(text) {
  if (!browsers.has(text)) {
    dir ??= mkdtempSync(join(tmpdir(), 'velbrin-cam-'));
    const file = join(dir, `qr-${browsers.size}.y4m`);
    qrVideo(text, file);
    browsers.set(
      text,
      chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${file}`],
      }).then(watchBrowser),
    );
  }
  return browsers.get(text);
}

export async function closeCameraBrowsers() {
  const open = [...browsers.values()];
  browsers.clear();
  await Promise.all(open.map(async (b) => (await b.catch(() => null))?.close()));
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = undefined;
}
