#!/usr/bin/env node
// A whole varnel-live session, for a newcomer to watch.
//
// This program plays the parent application: it starts the helper, carries its offer to a
// local stand-in for the voice service (headless Chromium, tests/remote) and the answer
// back, and shows the helper's events live. The stand-in talks in bursts (a 660 Hz tone),
// listens (it reports what it hears of the helper's microphone) and sends an error event on
// the "oai-events" data channel. Without a running sound server a private one is started,
// whose microphone is a 440 Hz tone. Stop with Ctrl-C, or pass --seconds N.
//
//   node scripts/demo.mjs [--seconds N] [--binary PATH]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const seconds = Number(option('--seconds', '0'));
const binary = option('--binary', path.join(ROOT, 'build', 'src', 'main', 'varnel-live'));
const tty = process.stdout.isTTY;

const say = (text) => {
  if (tty) process.stdout.write('\r\x1b[K');
  process.stdout.write(text + '\n');
};

// --- sound server ----------------------------------------------------------------------
let pulseDir = null;
const helperEnv = { ...process.env };
if (spawnSync('pactl', ['info'], { stdio: 'ignore', timeout: 5000 }).status !== 0) {
  pulseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnel-demo-pulse-'));
  const started = spawnSync('bash', [path.join(ROOT, 'scripts', 'pulse-server.sh'), 'start', pulseDir], {
    encoding: 'utf8',
  });
  if (started.status !== 0) {
    console.error(started.stderr);
    process.exit(1);
  }
  for (const line of fs.readFileSync(path.join(pulseDir, 'env'), 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) helperEnv[line.slice(0, eq)] = line.slice(eq + 1);
  }
  say('sound server: private PulseAudio (microphone = 440 Hz tone, speaker = null sink)');
} else {
  say('sound server: the one already running (your default microphone and speaker)');
}

// --- the two children ----------------------------------------------------------------------
const lines = (stream, onLine) => readline.createInterface({ input: stream }).on('line', onLine);

const remote = spawn('node', [path.join(ROOT, 'tests', 'remote', 'remote-peer.mjs')], {
  stdio: ['pipe', 'pipe', 'ignore'],
});
let nextId = 0;
const pending = new Map();
const ask = (cmd) =>
  new Promise((resolve) => {
    const id = ++nextId;
    pending.set(id, resolve);
    remote.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
  });
lines(remote.stdout, (line) => {
  const event = JSON.parse(line);
  if (event.id !== undefined && pending.has(event.id)) {
    pending.get(event.id)(event);
    pending.delete(event.id);
  } else if (event.event === 'ready') {
    say(`voice service stand-in: Chromium ${event.chromium} is up`);
  } else if (event.event === 'state') {
    say(`voice service stand-in: connection ${event.state}`);
  }
});

say(`helper: ${binary}`);
const helper = spawn(binary, [], { stdio: ['pipe', 'pipe', 'pipe'], env: helperEnv });
const toHelper = (command) => {
  say(`parent -> helper  ${JSON.stringify(command).slice(0, 100)}`);
  helper.stdin.write(JSON.stringify(command) + '\n');
};
lines(helper.stderr, (line) => say(`helper stderr     ${line}`));

const meter = (level) => {
  const width = 30;
  const filled = Math.min(width, Math.round(Math.sqrt(Math.max(0, level)) * width));
  return '#'.repeat(filled) + '.'.repeat(width - filled);
};
let lastLevelsShown = 0;
let finished = false;

lines(helper.stdout, async (line) => {
  const event = JSON.parse(line);
  switch (event.type) {
    case 'offer': {
      say(`helper -> parent  offer (${event.sdp.length} bytes of SDP, ${(event.sdp.match(/a=candidate/g) || []).length} candidates)`);
      const answer = await ask({ cmd: 'answer', sdp: event.sdp, tone_hz: 660, gain: 0 });
      if (answer.event !== 'answer') {
        say(`voice service stand-in failed: ${answer.message}`);
        return toHelper({ type: 'stop' });
      }
      toHelper({ type: 'answer', sdp: answer.sdp });
      break;
    }
    case 'levels': {
      const now = Date.now();
      const text = `levels  in ${meter(event.in)} ${(event.in ?? 0).toFixed(3)}   out ${meter(event.out)} ${(event.out ?? 0).toFixed(3)}`;
      if (tty) process.stdout.write('\r\x1b[K' + text);
      else if (now - lastLevelsShown >= 1000) {
        lastLevelsShown = now;
        say(text);
      }
      break;
    }
    case 'phase':
      say(`helper -> parent  phase: ${event.phase === 'speaking' ? 'the service is SPEAKING' : 'listening'}`);
      break;
    case 'ready':
      say('helper -> parent  ready: the call is up');
      converse();
      break;
    case 'closed':
      finished = true;
      say(`helper -> parent  closed (${event.reason})`);
      break;
    default:
      say(`helper -> parent  ${line}`);
  }
});

// --- the stand-in's side of the conversation -------------------------------------------------
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function converse() {
  let round = 0;
  while (!finished) {
    round += 1;
    const heard = await ask({ cmd: 'analyse', ms: 1000 });
    if (finished) break;
    if (heard.event === 'analysis') {
      say(`voice service hears the helper's microphone: ${heard.freq_hz.toFixed(0)} Hz at RMS ${heard.rms.toFixed(3)}`);
    }
    await ask({ cmd: 'gain', value: 0.25 });
    await sleep(2000);
    await ask({ cmd: 'gain', value: 0 });
    if (round === 2) {
      say('voice service sends an error event on its data channel');
      await ask({ cmd: 'send', text: JSON.stringify({ type: 'error', error: { message: 'demo: the service reports an error' } }) });
    }
    await sleep(1500);
  }
}

// --- ending ---------------------------------------------------------------------------
let stopping = false;
const stop = () => {
  if (stopping) return;
  stopping = true;
  toHelper({ type: 'stop' });
  setTimeout(() => helper.kill('SIGKILL'), 10000).unref();
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
if (seconds > 0) setTimeout(stop, seconds * 1000).unref();

helper.on('exit', (code) => {
  say(`helper exited with status ${code}`);
  remote.stdin.end(JSON.stringify({ cmd: 'quit' }) + '\n');
  const done = () => {
    if (pulseDir) {
      spawnSync('bash', [path.join(ROOT, 'scripts', 'pulse-server.sh'), 'stop', pulseDir]);
      fs.rmSync(pulseDir, { recursive: true, force: true });
    }
    process.exit(code === 0 ? 0 : 1);
  };
  remote.on('exit', done);
  setTimeout(() => {
    remote.kill('SIGKILL');
    done();
  }, 8000).unref();
});

say('parent: waiting for the voice service stand-in, then asking the helper for an offer');
await ask({ cmd: 'stats' });
toHelper({ type: 'offer' });
