// End-to-end check of the test peer without the helper: a second remote-peer.mjs plays
// the helper's role ("offer"/"accept": one audio track with a 440 Hz tone and the data
// channel "oai-events"); in the sound-server mode it is a browser client on a private
// PulseAudio server (scripts/pulse-server.sh). Needs addresses to gather, so run it in a
// private namespace:
//
//   scripts/in-netns.sh node tests/remote/selftest.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PEER = path.join(HERE, 'remote-peer.mjs');
const PULSE_SERVER_SCRIPT = path.join(HERE, '..', '..', 'scripts', 'pulse-server.sh');
const LAUNCH_DEADLINE_MS = 120000;
const DEADLINE_MS = 30000;

// One remote-peer.mjs child spoken to through its pipes.
class PeerProcess {
  constructor(name, { args = [], env = {} } = {}) {
    this.name = name;
    this.events = [];
    this.waiters = [];
    this.nextId = 1;
    this.child = spawn(process.execPath, [PEER, ...args], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const event = { ...JSON.parse(line), at: performance.now() };
      this.events.push(event);
      for (const w of [...this.waiters]) {
        if (w.match(event)) {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          w.resolve(event);
        }
      }
    });
  }

  // Resolves with the first event (already seen or still to come) that `match` accepts.
  waitFor(match, what, ms = DEADLINE_MS) {
    const seen = this.events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`${this.name}: no ${what} within ${ms} ms`));
      }, ms);
      waiter.resolve = (event) => { clearTimeout(timer); resolve(event); };
      this.waiters.push(waiter);
    });
  }

  write(cmd) {
    this.child.stdin.write(JSON.stringify(cmd) + '\n');
  }

  // Sends a command and resolves with its reply.
  request(cmd, ms = DEADLINE_MS) {
    const id = `${this.name}-${this.nextId++}`;
    this.write({ ...cmd, id });
    return this.waitFor((e) => e.id === id, `reply to ${cmd.cmd}`, ms);
  }

  async ok(cmd, ms) {
    const reply = await this.request(cmd, ms);
    assert.notEqual(reply.event, 'error', `${this.name} ${cmd.cmd}: ${reply.message}`);
    return reply;
  }

  ready() {
    return this.waitFor((e) => e.event === 'ready' || e.event === 'error', 'ready', LAUNCH_DEADLINE_MS);
  }

  stateAfter(state, since) {
    return this.waitFor((e) => e.event === 'state' && e.state === state && e.at >= since, `state ${state}`);
  }
}

// Repeats `probe` until `accept` holds for its result or the deadline passes.
const until = async (probe, accept, what, ms = DEADLINE_MS) => {
  const end = performance.now() + ms;
  let last;
  while (performance.now() < end) {
    last = await probe();
    if (accept(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`${what}; last: ${JSON.stringify(last)}`);
};

// PIDs of processes whose environment carries this peer's scratch HOME: Chromium and
// every helper process it spawned.
const processesUsing = (scratch) => {
  const needle = `HOME=${path.join(scratch, 'home')}\0`;
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').includes(needle)) found.push(Number(pid));
    } catch { /* gone meanwhile, or a kernel thread */ }
  }
  return found;
};

const fingerprints = (sdp) => sdp.split('\r\n').filter((l) => l.startsWith('a=fingerprint:'));

test('a session with the helper role', async (t) => {
  const helper = new PeerProcess('helper');
  const service = new PeerProcess('service');
  t.after(() => { helper.write({ cmd: 'quit' }); service.write({ cmd: 'quit' }); });
  const [helperReady, serviceReady] = await Promise.all([helper.ready(), service.ready()]);
  assert.equal(helperReady.event, 'ready', helperReady.message);
  assert.equal(serviceReady.event, 'ready', serviceReady.message);
  t.diagnostic(`launch to ready: ${serviceReady.launch_ms} ms (two Chromiums starting together)`);

  await t.test('bad commands are answered with errors', async () => {
    const cases = [
      [{ cmd: 'stats' }, /^no peer connection/],
      [{ cmd: 'send', text: 'x' }, /^no peer connection/],
      [{ cmd: 'analyse', ms: 100 }, /^no peer connection/],
      [{ cmd: 'sending', on: false }, /^no peer connection/],
      [{ cmd: 'sending', on: 'no' }, /^sending needs a boolean "on"$/],
      [{ cmd: 'bursts' }, /^no peer connection/],
      [{ cmd: 'bursts', period_ms: 100, burst_ms: 100 }, /"burst_ms" must be shorter than "period_ms"/],
      [{ cmd: 'frobnicate' }, /^unknown command: frobnicate$/],
      [{ cmd: 'answer' }, /^answer needs "sdp"/],
      [{ cmd: 'answer', sdp: 'not sdp' }, /./],
      [{ cmd: 'answer', sdp: 'v=0', tone_hz: -1 }, /tone_hz/],
      [{ cmd: 'offer', microphone: true }, /^"microphone" needs the sound-server mode/],
      [{ cmd: 'watch' }, /^no peer connection/],
      [{ cmd: 'bursts', tones_hz: [] }, /"tones_hz" must be 1 to 16 numbers/],
    ];
    for (const [cmd, message] of cases) {
      const reply = await service.request(cmd);
      assert.equal(reply.event, 'error', JSON.stringify(cmd));
      assert.match(reply.message, message, JSON.stringify(cmd));
    }
    service.write({ not: 'a command' });
    await service.waitFor((e) => e.event === 'error' && /"cmd"/.test(e.message), 'error for a line without "cmd"');
  });

  const offer = await helper.ok({ cmd: 'offer', tone_hz: 440 });
  let answer;
  await t.test('answer carries real host candidates and connects', async () => {
    const sent = performance.now();
    answer = await service.ok({ cmd: 'answer', sdp: offer.sdp, tone_hz: 660, gain: 0.3 });
    t.diagnostic(`answer command to answer: ${Math.round(answer.at - sent)} ms`);
    assert.match(answer.sdp, /a=candidate:\S+ 1 udp \d+ 198\.18\.0\.\d+ \d+ typ host/);
    assert.doesNotMatch(answer.sdp, /\.local /);
    assert.equal(fingerprints(answer.sdp).length > 0, true);
    await helper.ok({ cmd: 'accept', sdp: answer.sdp });
    const connected = await service.stateAfter('connected', answer.at);
    await helper.stateAfter('connected', answer.at);
    t.diagnostic(`answer to connected: ${Math.round(connected.at - answer.at)} ms`);
    const open = await service.waitFor((e) => e.event === 'dc_open', 'dc_open');
    assert.equal(open.label, 'oai-events');
    t.diagnostic(`answer to dc_open: ${Math.round(open.at - answer.at)} ms`);
  });

  await t.test('messages reach the other side as text and as bytes', async () => {
    const cases = [
      ['send', '{"type":"error","error":{"message":"é ☃"}}', false],
      ['send_binary', '{"type":"error","message":"bytes ☃"}', true],
    ];
    for (const [cmd, text, binary] of cases) {
      const since = performance.now();
      const sent = await service.ok({ cmd, text });
      assert.equal(sent.bytes, Buffer.byteLength(text));
      const got = await helper.waitFor((e) => e.event === 'dc_message' && e.at >= since, `${cmd} message`);
      assert.equal(got.binary, binary);
      assert.equal(binary ? Buffer.from(got.base64, 'base64').toString('utf8') : got.text, text);
    }
  });

  await t.test('tones arrive both ways; gain 0 silences ours', async () => {
    const stats = await until(() => service.ok({ cmd: 'stats' }),
      (s) => s.packetsReceived > 50 && s.packetsSent > 50 && s.audioLevel > 0.1, 'service stats show audio both ways');
    assert.equal(stats.connectionState, 'connected');
    assert.match(stats.codec, /opus/i);
    // The jitter buffer's figures, for the mean delay over a stretch.
    assert.ok(stats.jitterBufferEmittedCount > 0, 'jitterBufferEmittedCount');
    assert.ok(stats.jitterBufferDelay > 0 && stats.jitterBufferTargetDelay > 0, 'jitterBufferDelay and target');
    const cases = [
      [service, 440, 0.3],
      [helper, 660, 0.3],
    ];
    for (const [listener, hz, amplitude] of cases) {
      const heard = await listener.ok({ cmd: 'analyse', ms: 1000 });
      assert.ok(Math.abs(heard.freq_hz - hz) < 2, `${listener.name} heard ${heard.freq_hz} Hz`);
      assert.ok(Math.abs(heard.rms - amplitude / Math.SQRT2) < 0.03, `${listener.name} heard rms ${heard.rms}`);
    }
    await service.ok({ cmd: 'gain', value: 0 });
    await until(() => helper.ok({ cmd: 'analyse', ms: 300 }), (a) => a.rms < 1e-3, 'helper hears silence after gain 0');
  });

  await t.test('bursts are dated as sent and as received, on one clock, each known by its place', async () => {
    assert.match((await helper.request({ cmd: 'onsets' })).message ?? '', /^not watching/);
    await service.ok({ cmd: 'gain', value: 0 });
    await service.ok({ cmd: 'bursts', period_ms: 600, burst_ms: 150, tones_hz: [500, 900] });
    await new Promise((resolve) => setTimeout(resolve, 300));  // what was on its way has arrived
    await service.ok({ cmd: 'watch' });
    await helper.ok({ cmd: 'watch', threshold: 0.05, quiet_ms: 50 });
    await service.ok({ cmd: 'gain', value: 0.3 });
    const count = 6;
    const got = await until(() => helper.ok({ cmd: 'onsets' }), (o) => o.received.length >= count,
      'the helper role hears the bursts');
    await service.ok({ cmd: 'gain', value: 0 });
    const { sent, sent_burst: places } = await service.ok({ cmd: 'onsets' });
    assert.ok(sent.length >= count, JSON.stringify(sent));
    // The first onset may fall inside a burst (where the gain came up); the rest keep the period.
    const gaps = sent.slice(2).map((at, k) => at - sent[k + 1]);
    for (const gap of gaps) assert.ok(Math.abs(gap - 600) < 30, `bursts sent ${JSON.stringify(gaps)} ms apart`);
    for (let k = 1; k < places.length; ++k) assert.equal(places[k], (places[k - 1] + 1) % 2, `places ${JSON.stringify(places)}`);
    // Each burst is heard after it was sent, well within a period: the two pages' dates are
    // on one clock. (A loaded machine lengthens the jitter buffer, to about 350 ms at worst.)
    const delays = got.received.map((at) => at - Math.max(...sent.filter((s) => s <= at)));
    t.diagnostic(`sent to received: ${delays.map((d) => d.toFixed(1)).join(' ')} ms`);
    for (const d of delays) assert.ok(d > 20 && d < 600, `delays ${JSON.stringify(delays)}`);
    assert.ok(Math.abs(sent[0] - Date.now()) < 10000, 'onsets are on the wall clock');
  });

  await t.test('sending stops and resumes RTP; bursts keep to their pattern', async () => {
    await service.ok({ cmd: 'gain', value: 0.3 });
    const off = await service.ok({ cmd: 'sending', on: false });
    assert.equal(off.on, false);
    // Whatever was in flight goes out; then the count stands still.
    const settled = await until(async () => {
      const a = await service.ok({ cmd: 'stats' });
      await new Promise((resolve) => setTimeout(resolve, 300));
      const b = await service.ok({ cmd: 'stats' });
      return [a.packetsSent, b.packetsSent];
    }, ([a, b]) => a === b, 'packetsSent stands still while not sending');
    t.diagnostic(`packets sent when stopped: ${settled[0]}`);
    await service.ok({ cmd: 'sending', on: true });
    await until(() => service.ok({ cmd: 'stats' }), (s) => s.packetsSent > settled[1] + 25, 'sending resumes');
    // 100 ms of 1 kHz in every 500 ms: a fifth of the tone's energy.
    const bursts = await service.ok({ cmd: 'bursts', period_ms: 500, burst_ms: 100, tone_hz: 1000 });
    assert.deepEqual([bursts.period_ms, bursts.burst_ms], [500, 100]);
    const heard = await until(() => helper.ok({ cmd: 'analyse', ms: 1000 }),
      (a) => Math.abs(a.freq_hz - 1000) < 2, 'helper hears the bursts at 1 kHz');
    assert.ok(Math.abs(heard.rms - (0.3 / Math.SQRT2) * Math.sqrt(0.2)) < 0.02, `bursts heard at rms ${heard.rms}`);
  });

  await t.test('close ends the connection on both sides', async () => {
    const since = performance.now();
    const closed = await service.ok({ cmd: 'close' });
    assert.equal(closed.event, 'closed');
    await service.stateAfter('closed', since);
    await helper.waitFor((e) => e.event === 'dc_close' && e.at >= since, 'helper sees the data channel close');
    const after = await service.ok({ cmd: 'stats' });
    assert.equal(after.connectionState, 'closed');
    const reply = await service.request({ cmd: 'send', text: 'late' });
    assert.match(reply.message ?? '', /data channel "oai-events" is not open/);
  });

  await t.test('a tampered fingerprint makes the helper role refuse the connection', async () => {
    const second = await helper.ok({ cmd: 'offer', tone_hz: 440 });
    const tampered = await service.ok({ cmd: 'answer', sdp: second.sdp, tamper_fingerprint: true });
    const real = fingerprints(answer.sdp);
    const bad = fingerprints(tampered.sdp);
    assert.equal(bad.length, real.length);
    await helper.ok({ cmd: 'accept', sdp: tampered.sdp });
    await helper.stateAfter('failed', tampered.at);
    assert.equal(helper.events.some((e) => e.event === 'state' && e.state === 'connected' && e.at >= tampered.at), false);
  });
});

// Level and pitch of 16-bit mono samples at 48 kHz: the medians over the 10 ms windows
// louder than RMS 0.05 (so silence before the tone arrives, or a gap of a loaded machine,
// spoils nothing): RMS, and the frequency from each window's rising zero crossings.
const toneOf = (buffer) => {
  const x = new Int16Array(buffer.buffer, buffer.byteOffset, Math.floor(buffer.length / 2));
  const median = (v) => (v.length ? [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] : 0);
  const levels = [];
  const pitches = [];
  for (let at = 0; at + 480 <= x.length; at += 480) {
    let sum = 0;
    let first = -1;
    let last = -1;
    let crossings = 0;
    for (let i = at; i < at + 480; ++i) {
      sum += (x[i] / 32768) ** 2;
      if (i > at && x[i - 1] < 0 && x[i] >= 0) {
        if (crossings++ === 0) first = i;
        last = i;
      }
    }
    const rms = Math.sqrt(sum / 480);
    if (rms <= 0.05) continue;
    levels.push(rms);
    if (crossings >= 2) pitches.push(((crossings - 1) * 48000) / (last - first));
  }
  return { rms: median(levels), hz: median(pitches), windows: levels.length };
};

// `ms` of the private server's speaker, recorded from its monitor.
const recordSpeaker = async (env, ms) => {
  const args = ['-d', env.PULSE_SPEAKER_MONITOR, '--raw', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=10'];
  const { stdout } = spawnSync('parec', args, { env: { ...process.env, ...env }, timeout: ms, maxBuffer: 1 << 24 });
  return toneOf(stdout);
};

test('the sound-server mode is a browser client: it sends the microphone and plays to the speaker', async (t) => {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'varnel-selftest-pulse-'));
  t.after(() => {
    execFileSync('bash', [PULSE_SERVER_SCRIPT, 'stop', dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const env = Object.fromEntries(execFileSync('bash', [PULSE_SERVER_SCRIPT, 'start', dir, '--tone-hz', '440'], { encoding: 'utf8' })
    .trim().split('\n').map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  const client = new PeerProcess('client', { args: ['--sound-server'], env });
  const service = new PeerProcess('service', { env });
  t.after(() => { client.write({ cmd: 'quit' }); service.write({ cmd: 'quit' }); });
  const [clientReady, serviceReady] = await Promise.all([client.ready(), service.ready()]);
  assert.equal(clientReady.sound_server, true, clientReady.message);
  assert.equal(serviceReady.sound_server, false, serviceReady.message);

  const offer = await client.ok({ cmd: 'offer', microphone: true });
  const answer = await service.ok({ cmd: 'answer', sdp: offer.sdp, tone_hz: 660, gain: 0.3 });
  await client.ok({ cmd: 'accept', sdp: answer.sdp });
  await client.stateAfter('connected', answer.at);
  assert.match((await client.request({ cmd: 'gain', value: 0 })).message ?? '', /sends the microphone/);

  // The sound server's microphone is a 440 Hz sine of amplitude 0.5.
  const heard = await until(() => service.ok({ cmd: 'analyse', ms: 1000 }), (a) => a.rms > 0.3,
    'the service hears the microphone');
  assert.ok(Math.abs(heard.freq_hz - 440) < 2, `service heard ${heard.freq_hz} Hz`);
  assert.ok(Math.abs(heard.rms - 0.5 / Math.SQRT2) < 0.03, `service heard rms ${heard.rms}`);

  const played = await until(() => recordSpeaker(env, 1000), (tone) => tone.windows >= 50, 'the speaker plays the service');
  assert.ok(Math.abs(played.hz - 660) < 10, `speaker played ${played.hz} Hz`);
  assert.ok(Math.abs(played.rms - 0.3 / Math.SQRT2) < 0.03, `speaker played rms ${played.rms}`);
});

test('every way of ending closes Chromium and removes the scratch folder', async () => {
  const endings = [
    ['quit', (p) => p.write({ cmd: 'quit' })],
    ['end of stdin', (p) => p.child.stdin.end()],
    ['SIGTERM', (p) => p.child.kill('SIGTERM')],
  ];
  const peers = endings.map(([how]) => new PeerProcess(how));
  const readies = await Promise.all(peers.map((p) => p.ready()));
  await Promise.all(endings.map(async ([how, end], i) => {
    assert.equal(readies[i].event, 'ready', `${how}: ${readies[i].message}`);
    const { scratch } = readies[i];
    assert.notEqual(processesUsing(scratch).length, 0, `${how}: Chromium runs with the scratch HOME`);
    end(peers[i]);
    assert.deepEqual(await peers[i].exited, { code: 0, signal: null }, how);
    await until(async () => processesUsing(scratch), (pids) => pids.length === 0, `${how}: Chromium processes left behind`);
    assert.equal(fs.existsSync(scratch), false, `${how}: scratch folder left behind`);
  }));
});
