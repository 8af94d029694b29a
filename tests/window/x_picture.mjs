// A picture of a window as the X server shows it: `xwd` dumps the window, and its dump becomes a
// PNG file. The picture is what a person sees on the virtual screen, taken without asking the
// program or WebKit for anything.
//
//   const png = windowPicture(windowId, process.env);  // PNG bytes
//   fs.writeFileSync("window.png", png);
import { spawnSync } from "node:child_process";
import zlib from "node:zlib";

// The dump's header: 25 big-endian 32-bit fields, then the window's name (X11 XWDFileHeader).
const kHeaderFields = [
  "headerSize", "fileVersion", "pixmapFormat", "pixmapDepth", "width", "height", "xOffset",
  "byteOrder", "bitmapUnit", "bitmapBitOrder", "bitmapPad", "bitsPerPixel", "bytesPerLine",
  "visualClass", "redMask", "greenMask", "blueMask", "bitsPerRgb", "colormapEntries", "colorCount",
  "windowWidth", "windowHeight", "windowX", "windowY", "windowBorderWidth",
];
const kXwdVersion = 7;
const kZPixmap = 2;
const kTrueColor = 4;
const kDirectColor = 5;
const kColorBytes = 12; // one XWDColor: pixel, red, green, blue, flags, pad

// The RGB rows of an XWD dump of a TrueColor window (as Xvfb's 24-bit screens are).
export function decodeXwd(dump) {
  if (dump.length < kHeaderFields.length * 4) throw new Error("the window dump has no header");
  const header = Object.fromEntries(kHeaderFields.map((name, i) => [name, dump.readUInt32BE(i * 4)]));
  if (header.fileVersion !== kXwdVersion) throw new Error(`window dump version ${header.fileVersion}`);
  if (header.pixmapFormat !== kZPixmap) throw new Error(`window dump format ${header.pixmapFormat}`);
  if (header.visualClass !== kTrueColor && header.visualClass !== kDirectColor) {
    throw new Error(`window dump of visual class ${header.visualClass}`);
  }
  const bytesPerPixel = header.bitsPerPixel / 8;
  if (![2, 3, 4].includes(bytesPerPixel)) throw new Error(`window dump of ${header.bitsPerPixel} bits a pixel`);
  const start = header.headerSize + header.colorCount * kColorBytes;
  const { width, height, bytesPerLine } = header;
  if (dump.length < start + bytesPerLine * height) throw new Error("the window dump is cut short");
  // Each colour's bits scaled to 0-255, whatever its mask's width and place.
  const channels = [header.redMask, header.greenMask, header.blueMask].map((mask) => {
    const shift = trailingZeros(mask);
    const top = mask >>> shift;
    return { mask, shift, scale: top === 0 ? 0 : 255 / top };
  });
  const [red, green, blue] = channels;
  const rgb = Buffer.alloc(width * height * 3);
  const lsbFirst = header.byteOrder === 0;
  let out = 0;
  for (let y = 0; y < height; y++) {
    for (let at = start + y * bytesPerLine, end = at + width * bytesPerPixel; at < end; at += bytesPerPixel) {
      let pixel = 0;
      for (let b = 0; b < bytesPerPixel; b++) {
        pixel = pixel * 256 + dump[lsbFirst ? at + bytesPerPixel - 1 - b : at + b];
      }
      rgb[out++] = ((pixel & red.mask) >>> red.shift) * red.scale + 0.5;
      rgb[out++] = ((pixel & green.mask) >>> green.shift) * green.scale + 0.5;
      rgb[out++] = ((pixel & blue.mask) >>> blue.shift) * blue.scale + 0.5;
    }
  }
  return { width, height, rgb };
}

function trailingZeros(mask) {
  if (mask === 0) return 0;
  let shift = 0;
  while (((mask >>> shift) & 1) === 0) shift++;
  return shift;
}

const kCrcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = kCrcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An 8-bit RGB picture as PNG bytes.
export function encodePng({ width, height, rgb }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB, deflate, no filter method, no interlace
  const stride = width * 3;
  const rows = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(rows, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// The PNG picture of the X window `windowId` (its contents, without the window manager's frame)
// on the display that `env` names.
export function windowPicture(windowId, env) {
  const dumped = spawnSync("xwd", ["-silent", "-id", String(windowId)], {
    env,
    maxBuffer: 256 * 1024 * 1024,
    timeout: 30000,
  });
  if (dumped.error) throw new Error(`xwd: ${dumped.error.message}`);
  if (dumped.status !== 0) throw new Error(`xwd: ${dumped.stderr.toString().trim()}`);
  return encodePng(decodeXwd(dumped.stdout));
}
