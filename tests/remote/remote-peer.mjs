#!/usr/bin/env node
// The test peer: headless Chromium playing the remote voice service for varnel-live's
// tests. Commands arrive as JSON Lines on stdin, events leave as JSON Lines on stdout
// (one object per line), diagnostics go to stderr. README.md in
// this folder is the protocol's reference.
//
// One Chromium (its own scratch HOME, XDG dirs and TMPDIR, removed at exit) with one
// page that runs page.js. The page is served by request interception at
// http://localhost/ (a secure context, which AudioWorklet needs; about:blank is not
// one here): Chromium sends no request anywhere for it. Commands run one at a time, in order; "quit",
// the end of stdin, SIGTERM, SIGINT and SIGHUP skip the queue, close Chromium and exit 0.
//
//   node remote-peer.mjs [--sound-server]
//
// --sound-server: the client mode. Chromium keeps the PULSE_* variables, so it captures the
// sound server's default microphone (getUserMedia, permission granted without a prompt) and
// plays the remote audio to its default speaker; without it Chromium never touches a sound
// server.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.VARNEL_CHROMIUM || '/usr/bin/chromium';
const CLOSE_TIMEOUT_MS = 5000;
const LAUNCH_TIMEOUT_MS = 60000;
const PAGE_URL = 'http://localhost/varnel-remote-peer';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Host candidates must carry the namespace's real addresses, not mDNS names.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

const log = (message) => process.stderr.write(`remote-peer: ${message}\n`);

const USAGE = 'usage: remote-peer.mjs [--sound-server]';
const argv = process.argv.slice(2);
if (argv.some((a) => a !== '--sound-server')) {
  log(USAGE);
  process.exit(2);
}
const soundServer = argv.includes('--sound-server');
// Headless Chromium plays nothing while muted, which Playwright asks for by default;
// without a prompt to answer, getUserMedia needs its permission granted up front.
const SOUND_SERVER_ARGS = ['--use-fake-ui-for-media-stream'];
const SOUND_SERVER_IGNORED_DEFAULTS = ['--mute-audio'];

// process.stdout writes to pipes and files synchronously on Linux, so every event is
// out before the next line is read and before exit. A broken pipe (the caller is gone)
// surfaces as an 'error' event on the stream and ends the program.
let stdoutBroken = false;
const emit = (event) => {
  if (!stdoutBroken) process.stdout.write(JSON.stringify(event) + '\n');
};
process.stdout.on('error', (err) => {
  if (stdoutBroken) return;
  stdoutBroken = true;
  log(`stdout closed (${err.code || err.message}); shutting down`);
  shutdown();
});

const reply = (cmd, event) => emit(cmd && cmd.id !== undefined ? { ...event, id: cmd.id } : event);

// Scratch home for Chromium: nothing of the machine's user profile is read or written.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'varnel-remote-peer-'));
const scratchEnv = () => {
  const env = { ...process.env };
  // Chromium must never play into (or record from) a sound server the test runs for the
  // helper, unless it is the client (--sound-server).
  if (!soundServer) for (const key of Object.keys(env)) if (key.startsWith('PULSE_')) delete env[key];
  const dirs = { HOME: 'home', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_DATA_HOME: 'data', XDG_RUNTIME_DIR: 'runtime', TMPDIR: 'tmp' };
  for (const [key, sub] of Object.entries(dirs)) {
    const dir = path.join(scratch, sub);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    env[key] = dir;
  }
  return env;
};

let context = null;
let page = null;

const launch = async () => {
  const started = performance.now();
  context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: soundServer ? [...CHROMIUM_ARGS, ...SOUND_SERVER_ARGS] : CHROMIUM_ARGS,
    ...(soundServer ? { ignoreDefaultArgs: SOUND_SERVER_IGNORED_DEFAULTS } : {}),
    env: scratchEnv(),
    timeout: LAUNCH_TIMEOUT_MS,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  context.on('close', () => { if (!shuttingDown) { log('Chromium went away'); emit({ event: 'error', message: 'Chromium went away' }); shutdown(1); } });
  page = context.pages()[0] || (await context.newPage());
  page.on('console', (msg) => log(`page ${msg.type()}: ${msg.text()}`));
  page.on('pageerror', (err) => log(`page error: ${err.message}`));
  await page.exposeFunction('varnelEmit', (event) => emit(event));
  await page.route('**/*', (route) => (route.request().url() === PAGE_URL
    ? route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>varnel remote peer</title>' })
    : route.abort()));
  await page.goto(PAGE_URL);
  await page.evaluate((options) => { window.varnelOptions = options; }, { soundServer });
  await page.addScriptTag({ path: path.join(HERE, 'page.js') });
  const version = context.browser()?.version() ?? (await page.evaluate(() => navigator.userAgent));
  emit({ event: 'ready', chromium: version, launch_ms: Math.round(performance.now() - started), scratch, sound_server: soundServer });
};

const call = (op, args) => page.evaluate(([o, a]) => window.varnel[o](a), [op, args ?? {}]);

// Each handler returns the reply event; a thrown error becomes an "error" event.
const handlers = {
  answer: async (cmd) => ({ event: 'answer', sdp: await call('answer', {
    sdp: cmd.sdp, tone_hz: cmd.tone_hz, gain: cmd.gain, tamper_fingerprint: cmd.tamper_fingerprint === true,
    fmtp: cmd.fmtp,
  }) }),
  // The helper's role, used by the self-test: make an offer, then take the answer.
  offer: async (cmd) => ({ event: 'offer', sdp: await call('offer', {
    tone_hz: cmd.tone_hz, gain: cmd.gain, microphone: cmd.microphone, processing: cmd.processing,
  }) }),
  accept: async (cmd) => ({ event: 'accepted', at_ms: await call('accept', { sdp: cmd.sdp }) }),
  send: async (cmd) => ({ event: 'sent', bytes: await call('send', { text: cmd.text, label: cmd.label }) }),
  send_binary: async (cmd) => ({ event: 'sent', bytes: await call('send', { text: cmd.text, label: cmd.label, binary: true }) }),
  gain: async (cmd) => ({ event: 'gain', value: await call('gain', { value: cmd.value }) }),
  sending: async (cmd) => ({ event: 'sending', on: await call('sending', { on: cmd.on }) }),
  bursts: async (cmd) => ({ event: 'bursts', ...(await call('bursts', {
    period_ms: cmd.period_ms, burst_ms: cmd.burst_ms, tone_hz: cmd.tone_hz, tones_hz: cmd.tones_hz,
  })) }),
  watch: async (cmd) => ({ event: 'watching', ...(await call('watch', { threshold: cmd.threshold, quiet_ms: cmd.quiet_ms })) }),
  onsets: async () => ({ event: 'onsets', ...(await call('onsets')) }),
  stats: async () => ({ event: 'stats', ...(await call('stats')) }),
  analyse: async (cmd) => ({ event: 'analysis', ...(await call('analyse', { ms: cmd.ms })) }),
  close: async () => { await call('close'); return { event: 'closed' }; },
};

// Playwright wraps page errors as "page.evaluate: Error: <message>\n    at ..."; keep <message>.
const cleanMessage = (err) => {
  const first = String(err && err.message ? err.message : err).split('\n')[0];
  return first.replace(/^page\.evaluate: (Error: )?/, '');
};

let queue = Promise.resolve();
let shuttingDown = false;

const runCommand = async (cmd) => {
  if (shuttingDown) return;
  try {
    reply(cmd, await handlers[cmd.cmd](cmd));
  } catch (err) {
    if (!shuttingDown) reply(cmd, { event: 'error', message: cleanMessage(err) });
  }
};

const onLine = (line) => {
  if (line.trim() === '') return;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (err) {
    emit({ event: 'error', message: `bad command line: ${err.message}` });
    return;
  }
  if (cmd === null || typeof cmd !== 'object' || Array.isArray(cmd) || typeof cmd.cmd !== 'string') {
    emit({ event: 'error', message: 'bad command line: expected an object with a string "cmd"' });
    return;
  }
  if (cmd.cmd === 'quit') {
    shutdown();
    return;
  }
  if (!Object.hasOwn(handlers, cmd.cmd)) {
    reply(cmd, { event: 'error', message: `unknown command: ${cmd.cmd}` });
    return;
  }
  queue = queue.then(() => runCommand(cmd));
};

let shutdownDone = null;
function shutdown(status = 0) {
  if (shutdownDone) return shutdownDone;
  shuttingDown = true;
  shutdownDone = (async () => {
    if (context) {
      let timer;
      const closing = context.close().catch((err) => log(`closing Chromium: ${err.message}`));
      await Promise.race([closing, new Promise((r) => { timer = setTimeout(r, CLOSE_TIMEOUT_MS); })]);
      clearTimeout(timer);
    }
    fs.rmSync(scratch, { recursive: true, force: true });
    // Playwright's exit hook kills Chromium's process group should it still be there.
    process.exit(status);
  })();
  return shutdownDone;
}

for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => shutdown());

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', onLine);
input.on('close', () => shutdown());

queue = queue.then(launch).catch((err) => {
  log(`launch failed: ${err.message}`);
  emit({ event: 'error', message: `launch failed: ${cleanMessage(err)}` });
  shutdown(1);
});
