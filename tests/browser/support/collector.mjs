// Starts a real `ram-tormel-collector serve` on a loopback port of the
// system's choosing, with its SQLite database in a throw-away directory,
// and seeds the database's fleet aggregates as rollups would leave them.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const collectorExecutable =
  process.env.RAM_TORMEL_COLLECTOR_EXE || path.resolve(here, '../../../build/collector/ram-tormel-collector');

const START_WAIT_MS = 10000;
const EXIT_WAIT_MS = 5000;

// Collectors still alive when the test process ends are killed.
const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    child.kill('SIGKILL');
  }
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The UTC day `back` days before today, "2027-01-04".
export function dayBefore(back) {
  return new Date(Date.now() - back * 86400000).toISOString().slice(0, 10);
}

// A month of a fleet: devices per day, RAM sizes with small buckets beside
// large ones (to be merged), a day of three devices and a day without
// aggregates. Each entry: [day, devices, [[bucket, devices]...] totals,
// ratios, [p10, p50, p90] or null].
export function monthOfFleet() {
  const days = [];
  for (let back = 29; back >= 0; back -= 1) {
    if (back === 12) {
      continue; // no aggregates at all that day
    }
    if (back === 5) {
      days.push([dayBefore(back), 3, [[3, 3]], [[8, 3]], [0.4, 0.45, 0.5]]);
      continue;
    }
    const devices = 40 + ((back * 37) % 61);
    const small = 1 + (back % 4);
    const totals = [
      [-1, small],
      [2, Math.floor(devices * 0.3)],
      [3, Math.floor(devices * 0.4)],
    ];
    totals.push([5, devices - totals.reduce((sum, [, n]) => sum + n, 0) - 2], [33, 2]);
    const ratios = [
      [2, Math.floor(devices / 4)],
      [7, Math.floor(devices / 2)],
      [19, devices - Math.floor(devices / 4) - Math.floor(devices / 2) - 1],
      [20, 1],
    ];
    const p50 = 0.3 + (back % 7) / 50;
    days.push([dayBefore(back), devices, totals, ratios, [p50 - 0.15, p50, p50 + 0.25]]);
  }
  return days;
}

// Writes the days into the aggregate tables with python3's sqlite3 module,
// beside a running collector (WAL lets both at the file).
export function seed(database, days) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
for day, devices, totals, ratios, percentiles in json.loads(sys.stdin.read()):
    db.execute("INSERT INTO daily_devices VALUES (?, ?)", (day, devices))
    db.executemany("INSERT INTO daily_total_histogram VALUES (?, ?, ?)", [(day, b, n) for b, n in totals])
    db.executemany("INSERT INTO daily_ratio_histogram VALUES (?, ?, ?)", [(day, b, n) for b, n in ratios])
    if percentiles:
        db.execute("INSERT INTO daily_ratio_percentiles VALUES (?, ?, ?, ?)", (day, *percentiles))
db.commit()
`;
  const done = spawnSync('python3', ['-c', script, database], { input: JSON.stringify(days), encoding: 'utf8' });
  if (done.status !== 0) {
    throw new Error(`seeding ${database} failed: ${done.stderr}`);
  }
}

// options.token: the read token (none: --public-summary);
// options.seed: days for seed() before the first request.
export async function startCollector(options = {}) {
  if (!existsSync(collectorExecutable)) {
    throw new Error(`collector not found: ${collectorExecutable} (set RAM_TORMEL_COLLECTOR_EXE)`);
  }
  const dir = await mkdtemp(path.join(tmpdir(), 'ram-tormel-collector-browser-'));
  const database = path.join(dir, 'reports.db');
  const args = ['serve', '--listen', '127.0.0.1:0', '--database', database];
  if (options.token) {
    await writeFile(path.join(dir, 'read-token'), `${options.token}\n`, { mode: 0o600 });
    args.push('--read-token-file', path.join(dir, 'read-token'));
  } else {
    args.push('--public-summary');
  }
  const env = { PATH: '/usr/bin:/bin', HOME: dir, LANG: 'C.UTF-8' };
  const child = spawn(collectorExecutable, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(child);
  const collector = { child, dir, database, output: '', exit: null };
  child.stdout.on('data', (chunk) => (collector.output += chunk));
  child.stderr.on('data', (chunk) => (collector.output += chunk));
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      collector.exit = { code, signal };
      live.delete(child);
      resolve();
    });
  });
  collector.stop = async () => {
    try {
      if (!collector.exit) {
        child.kill('SIGTERM');
        const timer = sleep(EXIT_WAIT_MS).then(() => child.kill('SIGKILL'));
        await Promise.race([exited, timer]);
        await exited;
      }
      return collector.exit;
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  };
  try {
    const deadline = Date.now() + START_WAIT_MS;
    for (;;) {
      const match = /serving reports on 127\.0\.0\.1:(\d+) /.exec(collector.output);
      if (match) {
        collector.url = `http://127.0.0.1:${match[1]}/`;
        break;
      }
      if (collector.exit) {
        throw new Error(`collector ended early (${JSON.stringify(collector.exit)}): ${collector.output}`);
      }
      if (Date.now() > deadline) {
        throw new Error(`collector did not start in ${START_WAIT_MS} ms: ${collector.output}`);
      }
      await sleep(25);
    }
    if (options.seed) {
      seed(database, options.seed);
    }
    return collector;
  } catch (err) {
    await collector.stop();
    throw err;
  }
}

export async function withCollector(options, body) {
  const collector = await startCollector(options);
  try {
    return await body(collector);
  } finally {
    await collector.stop();
  }
}
