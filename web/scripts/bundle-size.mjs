// Prints the size of the console's production bundle as the browser fetches
// it: every file of dist/, raw and gzip-compressed, and the totals.
//   node scripts/bundle-size.mjs [dist]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const root = process.argv[2] ?? new URL('../dist', import.meta.url).pathname;

function* files(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

let raw = 0;
let gz = 0;
for (const path of files(root)) {
  const bytes = readFileSync(path);
  const zipped = gzipSync(bytes, { level: 9 }).length;
  raw += bytes.length;
  gz += zipped;
  console.log(`${relative(root, path).padEnd(32)} ${String(bytes.length).padStart(9)} B  gzip ${String(zipped).padStart(8)} B`);
}
console.log(`${'total'.padEnd(32)} ${String(raw).padStart(9)} B  gzip ${String(gz).padStart(8)} B`);
