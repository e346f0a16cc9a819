// Starts a real `ram-tormel run` in a throw-away home directory, with a fake
// `systemctl` first on PATH so that autostart and uninstall touch nothing real.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const agentExecutable =
  process.env.RAM_TORMEL_EXE || path.resolve(here, '../../../build/ram-tormel');

// The version the build filled into the page; CTest sets it from the build.
export const expectedVersion = process.env.RAM_TORMEL_VERSION;

const SESSION_WAIT_MS = 10000;
const EXIT_WAIT_MS = 5000;

// Agents still alive when the test process ends are killed, whatever the
// reason it ends; normal runs stop each one themselves.
const live = new Set();
function killLive() {
  for (const child of live) {
    child.kill('SIGKILL');
  }
}
process.on('exit', killLive);
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => {
    killLive();
    process.exit(1);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function shellQuote(text) {
  return "'" + text.replaceAll("'", "'\\''") + "'";
}

// Waits for the child to end, at most `ms`; resolves with its exit record,
// or null when it is still running.
function waitExit(agent, ms) {
  if (agent.exit) {
    return Promise.resolve(agent.exit);
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    agent.child.once('exit', () => {
      clearTimeout(timer);
      resolve(agent.exit);
    });
  });
}

// options.systemctlExit: exit status of the fake systemctl (0 by default);
// options.systemctlOutput: what it prints before exiting;
// options.settings: settings.json content to place before the start;
// options.withoutManager: no XDG_RUNTIME_DIR, as without a user manager;
// options.startedByManager: MANAGERPID names this process, the agent's
// parent, as the user manager sets it for the units it starts.
export async function startAgent(options = {}) {
  if (!existsSync(agentExecutable)) {
    throw new Error(`agent executable not found: ${agentExecutable} (set RAM_TORMEL_EXE)`);
  }
  const home = await mkdtemp(path.join(tmpdir(), 'ram-tormel-browser-'));
  const bin = path.join(home, 'fakebin');
  const systemctlLog = path.join(home, 'systemctl.log');
  await mkdir(bin);
  const output = options.systemctlOutput ?? '';
  await writeFile(
    path.join(bin, 'systemctl'),
    [
      '#!/bin/sh',
      `printf '%s\\n' "$*" >> ${shellQuote(systemctlLog)}`,
      output ? `printf '%s\\n' ${shellQuote(output)}` : ':',
      `exit ${options.systemctlExit ?? 0}`,
      '',
    ].join('\n'),
  );
  await chmod(path.join(bin, 'systemctl'), 0o755);

  const configDir = path.join(home, '.config', 'ram-tormel');
  const settingsFile = path.join(configDir, 'settings.json');
  if (options.settings) {
    await mkdir(configDir, { recursive: true, mode: 0o700 });
    await writeFile(settingsFile, JSON.stringify(options.settings, null, 2), { mode: 0o600 });
  }

  const env = { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` };
  for (const name of Object.keys(env)) {
    if (name.startsWith('XDG_')) {
      delete env[name];
    }
  }
  // A test run that a user manager started may have its own.
  delete env.MANAGERPID;
  if (options.startedByManager) {
    env.MANAGERPID = String(process.pid);
  }
  // A runtime directory with the user manager's socket in it, as a desktop
  // session has, unless the test wants none.
  const runtime = path.join(home, 'runtime');
  if (!options.withoutManager) {
    await mkdir(path.join(runtime, 'systemd'), { recursive: true, mode: 0o700 });
    await writeFile(path.join(runtime, 'systemd', 'private'), '');
    env.XDG_RUNTIME_DIR = runtime;
  }

  const child = spawn(agentExecutable, ['run'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(child);
  const agent = {
    child,
    home,
    settingsFile,
    systemctlLog,
    managerSocket: path.join(runtime, 'systemd', 'private'),
    sessionFile: path.join(home, '.local', 'state', 'ram-tormel', 'session.json'),
    output: '',
    exit: null,
  };
  child.stdout.on('data', (chunk) => (agent.output += chunk));
  child.stderr.on('data', (chunk) => (agent.output += chunk));
  child.on('exit', (code, signal) => {
    agent.exit = { code, signal };
    live.delete(child);
  });

  agent.stop = async () => {
    try {
      if (!agent.exit) {
        child.kill('SIGTERM');
        if (!(await waitExit(agent, EXIT_WAIT_MS))) {
          child.kill('SIGKILL');
          await waitExit(agent, EXIT_WAIT_MS);
        }
      }
      return agent.exit;
    } finally {
      await rm(home, { recursive: true, force: true });
    }
  };
  agent.waitExit = (ms) => waitExit(agent, ms);
  agent.readSettings = async () => JSON.parse(await readFile(settingsFile, 'utf8'));
  agent.systemctlCalls = async () => {
    if (!existsSync(systemctlLog)) {
      return [];
    }
    return (await readFile(systemctlLog, 'utf8')).split('\n').filter(Boolean);
  };

  try {
    const deadline = Date.now() + SESSION_WAIT_MS;
    for (;;) {
      if (agent.exit) {
        throw new Error(`agent ended early (${JSON.stringify(agent.exit)}): ${agent.output}`);
      }
      try {
        const session = JSON.parse(await readFile(agent.sessionFile, 'utf8'));
        if (session.url && session.token) {
          agent.url = session.url;
          agent.token = session.token;
          agent.origin = new URL(session.url).origin;
          return agent;
        }
      } catch {
        // Not written yet, or written by halves: try again.
      }
      if (Date.now() > deadline) {
        throw new Error(`no session file after ${SESSION_WAIT_MS} ms: ${agent.output}`);
      }
      await sleep(25);
    }
  } catch (err) {
    await agent.stop();
    throw err;
  }
}

// Runs body with a fresh agent and always stops the agent afterwards.
export async function withAgent(options, body) {
  const agent = await startAgent(options);
  try {
    return await body(agent);
  } finally {
    await agent.stop();
  }
}
