// Generated documents for the view tests.
import { deflateSync } from "node:zlib";

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/** A size x size RGB PNG with a diagonal colour gradient, as base64. */
export function pngBase64(size = 48) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const raw = Buffer.alloc(size * (size * 3 + 1));
  for (let y = 0; y < size; y++) {
    const row = y * (size * 3 + 1);
    for (let x = 0; x < size; x++) {
      raw[row + 1 + x * 3] = Math.round((255 * x) / size);
      raw[row + 2 + x * 3] = Math.round((255 * y) / size);
      raw[row + 3 + x * 3] = 200;
    }
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  return png.toString("base64");
}

/** A flat array of n numbers: n + 1 nodes, one per line when pretty. */
export function flatArray(n, pretty = false) {
  if (!pretty) return "[" + "0,".repeat(n - 1) + "0]";
  return "[\n" + "  0,\n".repeat(n - 1) + "  0\n]\n";
}

/** JSON Lines with `fields` top-level fields per record, f01..fNN. */
export function jsonLines(records, fields, { invalidAt = [] } = {}) {
  const lines = [];
  for (let i = 0; i < records; i++) {
    if (invalidAt.includes(i)) {
      lines.push(`{"f01": ${i}, broken`);
      continue;
    }
    const rec = {};
    for (let f = 1; f <= fields; f++) rec[`f${String(f).padStart(2, "0")}`] = f === 1 ? i : `r${i}c${f}`;
    lines.push(JSON.stringify(rec));
  }
  return lines.join("\n") + "\n";
}
