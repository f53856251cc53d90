// The processes a web suite drives: the built node on its fixed port 8080 and
// a static file server for the console on a free port. Each child's id is
// appended to a file (RELAY_PID_FILE) with its start time, so the calling
// script can kill what is left if this process dies first, and only that.
import {spawn} from 'node:child_process';
import {appendFileSync, readFileSync} from 'node:fs';
import net from 'node:net';

export const nodePort = 8080;

// A process's start time in clock ticks after boot: field 22 of
// /proc/PID/stat, counted after the command name, which may hold blanks.
// With its id it names the process, not another that took the id later.
function startTime(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] ?? '';
  } catch {
    return '';
  }
}

function remember(child) {
  if (process.env.RELAY_PID_FILE && child.pid) {
    appendFileSync(process.env.RELAY_PID_FILE, `${child.pid} ${startTime(child.pid)}\n`);
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// True when something accepts TCP connections on 127.0.0.1:port.
export function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port});
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A local port that nothing listens on: one the system just handed out and
// took back.
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits until `check()` is true; throws with `what` after `timeoutMs`.
export async function waitUntil(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

// A child process whose standard output and error are collected as text.
function capture(command, args, options) {
  const child = spawn(command, args, {stdio: ['ignore', 'pipe', 'pipe'], ...options});
  remember(child);
  const output = {stdout: '', stderr: '', exited: null};
  child.stdout.setEncoding('utf8').on('data', (text) => (output.stdout += text));
  child.stderr.setEncoding('utf8').on('data', (text) => (output.stderr += text));
  child.on('exit', (code, signal) => (output.exited = {code, signal}));
  child.on('error', (error) => (output.exited = {error}));
  return {
    child,
    output,
    async stop() {
      if (output.exited === null) {
        child.kill('SIGKILL');
        await waitUntil(() => output.exited !== null, 5000, `${command} to exit`);
      }
    },
  };
}

// Starts the node binary; resolves once it reports its start-up complete and
// accepts connections on port 8080. `startedAt` is taken just before the spawn.
export async function startNode(binary) {
  if (await portOpen(nodePort)) {
    throw new Error(`port ${nodePort} is already in use; stop whatever listens there first`);
  }
  const startedAt = Date.now();
  const node = capture(binary, [], {});
  const ready = () => {
    if (node.output.exited !== null) {
      throw new Error(`the node exited during start-up: ${JSON.stringify(node.output.exited)}\n${
          node.output.stderr}`);
    }
    return node.output.stdout.includes('Blockchain components initialized successfully');
  };
  await waitUntil(ready, 10000, 'the node to finish its start-up');
  await waitUntil(() => portOpen(nodePort), 5000, `the node's API on port ${nodePort}`);
  return {...node, startedAt, log: () => node.output.stderr};
}

// Serves `directory` with Python's static server on 127.0.0.1 and a free port.
export async function startStaticServer(directory) {
  const server = capture(
      'python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', directory, '0']);
  let port = 0;
  await waitUntil(
      () => {
        if (server.output.exited !== null)
          throw new Error(`the static server exited: ${server.output.stderr}`);
        const match = /port (\d+)/.exec(server.output.stdout);
        port = match ? Number(match[1]) : 0;
        return port !== 0;
      },
      10000,
      'the static server to listen',
  );
  await waitUntil(() => portOpen(port), 5000, `the static server on port ${port}`);
  return {...server, port, url: `http://127.0.0.1:${port}`};
}
