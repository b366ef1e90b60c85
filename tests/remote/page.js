// Runs inside the test peer's Chromium page. It plays the remote voice service: one
// RTCPeerConnection at a time answers the helper's offer, sends a WebAudio tone on its
// audio track and listens on the data channels the helper opens.
//
// In: calls of window.varnel.<op>(args) made by remote-peer.mjs through page.evaluate.
// Out: each call's result (or a thrown Error, whose message becomes an "error" event),
// and unsolicited events passed to window.varnelEmit (exposed by remote-peer.mjs).
// Everything runs on the page's main thread, except the tap and onset processors on the
// audio rendering thread, which only copy samples or frame numbers out.
//
// window.varnelOptions (set by remote-peer.mjs before this script runs): soundServer true
// when Chromium may use the machine's sound server (the client mode: the microphone is
// captured with getUserMedia and the remote audio plays to the default speaker).
(() => {
  const SAMPLE_RATE = 48000;
  const GATHER_TIMEOUT_MS = 10000;
  const ANALYSE_SLACK_MS = 5000;
  const TAP_BATCH = 4096;
  const ONSET_REPORT_FRAMES = 256;  // the onset processor reports its position this often
  const ONSET_ENVELOPE_MS = 200;    // reports after an onset that can date it (see OnsetWatch)
  const BURSTS_START_S = 0.05;      // how far ahead a bursts pattern starts on the audio clock

  const options = window.varnelOptions || {};
  // Every event carries when it happened here (at_ms, the wall clock below), so that a reader
  // who sees it later can still date it.
  const emit = (ev) => window.varnelEmit({ ...ev, at_ms: wallMs() });
  // Created on first use: in the client mode a running context would open a stream on the
  // sound server's speaker that a real client does not have.
  let ctx = null;
  const audio = () => {
    if (!ctx) ctx = new AudioContext({ sampleRate: SAMPLE_RATE });
    return ctx;
  };
  // The wall clock (ms since the Unix epoch, CLOCK_REALTIME) at sub-millisecond resolution.
  const wallMs = () => performance.timeOrigin + performance.now();

  // Copies every rendering quantum of its input to the page in batches. It has no
  // outputs, so Chromium pulls it without it being connected to the destination.
  const TAP_SOURCE = `
    class VarnelTap extends AudioWorkletProcessor {
      constructor() { super(); this.buf = new Float32Array(${TAP_BATCH}); this.n = 0; }
      process(inputs) {
        const ch = inputs[0] && inputs[0][0];
        for (let i = 0; i < 128; ++i) {
          this.buf[this.n++] = ch ? ch[i] : 0;
          if (this.n === this.buf.length) { this.port.postMessage(this.buf); this.buf = new Float32Array(${TAP_BATCH}); this.n = 0; }
        }
        return true;
      }
    }
    registerProcessor('varnel-tap', VarnelTap);

    // Onsets: the first sample louder than threshold after at least quietFrames quieter
    // ones. Reports the rendering position (the frame after its last quantum) every
    // ${ONSET_REPORT_FRAMES} frames, and at once with any onset found.
    class VarnelOnsets extends AudioWorkletProcessor {
      constructor(options) {
        super();
        const o = options.processorOptions;
        this.threshold = o.threshold;
        this.quietFrames = o.quietFrames;
        this.quiet = 0;
        this.onsets = [];
        this.unreported = 0;
      }
      process(inputs) {
        const ch = inputs[0] && inputs[0][0];
        for (let i = 0; i < 128; ++i) {
          if (ch && Math.abs(ch[i]) > this.threshold) {
            if (this.quiet >= this.quietFrames) this.onsets.push(currentFrame + i);
            this.quiet = 0;
          } else {
            ++this.quiet;
          }
        }
        this.unreported += 128;
        if (this.unreported >= ${ONSET_REPORT_FRAMES} || this.onsets.length) {
          this.port.postMessage({ end: currentFrame + 128, onsets: this.onsets });
          this.onsets = [];
          this.unreported = 0;
        }
        return true;
      }
    }
    registerProcessor('varnel-onsets', VarnelOnsets);`;
  let tapReady = null;
  const loadTap = () => {
    if (!tapReady) {
      const url = URL.createObjectURL(new Blob([TAP_SOURCE], { type: 'application/javascript' }));
      tapReady = audio().audioWorklet.addModule(url);
    }
    return tapReady;
  };

  // Watches one audio node for onsets and dates them on the wall clock. The worklet has no
  // clock of its own, so each report is stamped when it reaches this thread: its lag is
  // stamp - frame / rate. Rendering runs in bursts and messages wait for this thread, so a
  // single stamp is late by a varying amount; the smallest lag over the reports in the
  // ONSET_ENVELOPE_MS after an onset is the closest to when its frame was rendered (the
  // window looks forward only, so a stall before the onset cannot make it look early).
  class OnsetWatch {
    constructor(node, threshold, quietMs) {
      const c = audio();
      this.source = node;
      this.worklet = new AudioWorkletNode(c, 'varnel-onsets', {
        numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1, channelCountMode: 'explicit',
        processorOptions: { threshold, quietFrames: Math.round((quietMs * SAMPLE_RATE) / 1000) },
      });
      this.marks = [];    // {end, lag} of recent reports
      this.pending = [];  // onset frames not yet dated
      this.onsets = [];   // dated onsets, wall-clock ms
      this.frames = [];   // and their frames on the audio clock
      this.worklet.port.onmessage = ({ data }) => {
        this.marks.push({ end: data.end, lag: wallMs() - (data.end * 1000) / SAMPLE_RATE });
        this.pending.push(...data.onsets);
        this.date(data.end - (ONSET_ENVELOPE_MS * SAMPLE_RATE) / 1000);
      };
      node.connect(this.worklet);
    }

    // Dates the pending onsets at or before frame `upTo` with the reports that cover them.
    date(upTo) {
      const envelope = (ONSET_ENVELOPE_MS * SAMPLE_RATE) / 1000;
      while (this.pending.length && this.pending[0] <= upTo) {
        const frame = this.pending.shift();
        let lag = Infinity;
        for (const m of this.marks) if (m.end > frame && m.end <= frame + envelope) lag = Math.min(lag, m.lag);
        this.onsets.push((frame * 1000) / SAMPLE_RATE + lag);
        this.frames.push(frame);
      }
      const keepAfter = this.pending.length ? this.pending[0] : upTo;
      while (this.marks.length && this.marks[0].end <= keepAfter) this.marks.shift();
    }

    // Every onset so far, the last ones dated with the reports there are.
    all() {
      this.date(Infinity);
      return this.onsets.map((ms) => Math.round(ms * 1000) / 1000);
    }

    stop() {
      this.source.disconnect(this.worklet);
      this.worklet.port.onmessage = null;
    }
  }

  // The one session: the peer connection answering the current offer and what hangs on it.
  let session = null;

  const withTimeout = (promise, ms, message) => {
    let timer;
    const expiry = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
    return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
  };

  const gatheringComplete = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });

  // Flips every bit of the first byte of each a=fingerprint line, consistently across
  // media sections, so the SDP stays well formed and only the digest is wrong.
  const tamperFingerprint = (sdp) => {
    let count = 0;
    const out = sdp.replace(/^(a=fingerprint:\S+ )([0-9A-Fa-f]{2})/gm, (_, head, byte) => {
      ++count;
      return head + (parseInt(byte, 16) ^ 0xff).toString(16).toUpperCase().padStart(2, '0');
    });
    if (count === 0) throw new Error('answer has no a=fingerprint line');
    return out;
  };

  // The parameters of the a=fmtp line of payload type 111, replaced in the text only
  // (Chromium keeps what it negotiated); an empty value removes the line.
  const replaceOpusFmtp = (sdp, fmtp) =>
    sdp.replace(/^a=fmtp:111 [^\r\n]*\r?\n/gm, fmtp === '' ? '' : `a=fmtp:111 ${fmtp}\r\n`);

  const bytesToBase64 = (bytes) => {
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  };

  const watchChannel = (s, channel) => {
    channel.binaryType = 'arraybuffer';
    s.channels.set(channel.label, channel);
    const current = () => session === s;
    const opened = () => { if (current()) emit({ event: 'dc_open', label: channel.label, at_ms: wallMs() }); };
    if (channel.readyState === 'open') opened(); else channel.addEventListener('open', opened);
    channel.addEventListener('close', () => { if (current()) emit({ event: 'dc_close', label: channel.label }); });
    channel.addEventListener('message', ({ data }) => {
      if (!current()) return;
      if (typeof data === 'string') {
        emit({ event: 'dc_message', label: channel.label, binary: false, text: data });
      } else {
        emit({ event: 'dc_message', label: channel.label, binary: true, base64: bytesToBase64(new Uint8Array(data)) });
      }
    });
  };

  const stopWatching = (s) => {
    for (const w of Object.values(s.watches)) w.stop();
    s.watches = {};
  };

  // Ends what sends the local audio: the tone generator (or its bursts) or the microphone.
  const stopLocalAudio = (s) => {
    if (s.osc) s.osc.stop();
    if (s.pattern) s.pattern.stop();
    if (s.microphone) for (const track of s.microphone.getTracks()) track.stop();
  };

  const closeSession = () => {
    if (!session) return;
    const s = session;
    session = null;
    stopWatching(s);
    if (!s.closed) {
      s.closed = true;
      stopLocalAudio(s);
      s.pc.close();
    }
    if (s.osc) s.osc.disconnect();
    if (s.pattern) s.pattern.disconnect();
    if (s.audioEl) s.audioEl.srcObject = null;
  };

  // The local audio track: a tone of `tone_hz` at `gain` (full scale 1) made by WebAudio,
  // or, with `microphone`, the default microphone of the sound server through getUserMedia
  // (with Chromium's echo cancellation, noise suppression and gain control when
  // `processing`; raw otherwise).
  const localAudio = async ({ tone_hz, gain, microphone, processing }) => {
    if (microphone) {
      if (!options.soundServer) throw new Error('"microphone" needs the sound-server mode (remote-peer.mjs --sound-server)');
      const on = processing === true;
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: on, noiseSuppression: on, autoGainControl: on },
      });
      return { osc: null, toneGain: null, tone: stream, microphone: stream };
    }
    if (typeof tone_hz !== 'number' || !(tone_hz > 0 && tone_hz < SAMPLE_RATE / 2)) throw new Error('"tone_hz" must be a number in (0, 24000)');
    if (typeof gain !== 'number' || !Number.isFinite(gain)) throw new Error('"gain" must be a number');
    const c = audio();
    await c.resume();
    const osc = c.createOscillator();
    osc.frequency.value = tone_hz;
    const toneGain = c.createGain();
    toneGain.gain.value = gain;
    const dest = c.createMediaStreamDestination();
    osc.connect(toneGain).connect(dest);
    osc.start();
    return { osc, toneGain, tone: dest.stream, microphone: null };
  };

  // Starts a new session (closing any earlier one): a peer connection with its local
  // audio (see localAudio).
  const newSession = async (local) => {
    if (local.microphone !== undefined && typeof local.microphone !== 'boolean') throw new Error('"microphone" must be a boolean');
    closeSession();
    const pc = new RTCPeerConnection();
    let sound;
    try {
      sound = await localAudio(local);
    } catch (err) {
      pc.close();
      throw err;
    }
    const s = { pc, ...sound, channels: new Map(), remoteStream: null, audioEl: null, watches: {}, closed: false };
    session = s;
    const current = () => session === s;

    pc.addEventListener('connectionstatechange', () => {
      if (current() && !s.closed) emit({ event: 'state', state: pc.connectionState });
    });
    pc.addEventListener('iceconnectionstatechange', () => {
      if (current() && !s.closed) emit({ event: 'ice', state: pc.iceConnectionState });
    });
    pc.addEventListener('datachannel', ({ channel }) => watchChannel(s, channel));
    pc.addEventListener('track', ({ track, streams }) => {
      if (!current() || track.kind !== 'audio') return;
      s.remoteStream = streams[0] || new MediaStream([track]);
      // WebAudio only receives a remote WebRTC stream while a media element plays it; in
      // the sound-server mode this element is what plays the remote audio to the speaker.
      s.audioEl = new Audio();
      s.audioEl.muted = false;
      s.audioEl.srcObject = s.remoteStream;
      s.audioEl.play().catch(() => {});
      emit({ event: 'track', kind: track.kind, track_id: track.id, stream_id: streams[0] ? streams[0].id : '' });
    });
    return s;
  };

  // The DTLS and SCTP transports' own states: "closed" once the other side said goodbye
  // (close_notify; the association ended).
  const watchTransports = (s) => {
    const sctp = s.pc.sctp;
    if (!sctp) return;
    const report = (layer, target) => target.addEventListener('statechange', () => {
      if (session === s && !s.closed) emit({ event: 'transport', layer, state: target.state });
    });
    report('sctp', sctp);
    report('dtls', sctp.transport);
  };

  const completeLocalDescription = async (pc, description) => {
    await pc.setLocalDescription(description);
    await withTimeout(gatheringComplete(pc), GATHER_TIMEOUT_MS, 'ICE gathering timed out');
    return pc.localDescription.sdp;
  };

  // The service's role: answer the helper's offer.
  const answer = async ({ sdp, tone_hz = 660, gain = 0.3, tamper_fingerprint = false, fmtp }) => {
    if (typeof sdp !== 'string' || sdp === '') throw new Error('answer needs "sdp" (the offer text)');
    const s = await newSession({ tone_hz, gain });
    await s.pc.setRemoteDescription({ type: 'offer', sdp });
    s.sender = s.pc.addTrack(s.tone.getAudioTracks()[0], s.tone);
    const local = await completeLocalDescription(s.pc, await s.pc.createAnswer());
    watchTransports(s);
    const text = typeof fmtp === 'string' ? replaceOpusFmtp(local, fmtp) : local;
    return tamper_fingerprint ? tamperFingerprint(text) : text;
  };

  // The helper's role: one sendrecv audio track and the data channel "oai-events". With a
  // tone it checks this peer without the helper; with the microphone (sound-server mode)
  // it is a browser client doing the helper's job, for comparison.
  const offer = async ({ tone_hz = 440, gain = 0.3, microphone = false, processing = false }) => {
    const s = await newSession({ tone_hz, gain, microphone, processing });
    s.sender = s.pc.addTrack(s.tone.getAudioTracks()[0], s.tone);
    watchChannel(s, s.pc.createDataChannel('oai-events'));
    return completeLocalDescription(s.pc, await s.pc.createOffer());
  };

  // The wall time the answer began to be applied: where a client's time to connect starts.
  const accept = async ({ sdp }) => {
    if (typeof sdp !== 'string' || sdp === '') throw new Error('accept needs "sdp" (the answer text)');
    const s = requireSession();
    const at = wallMs();
    await s.pc.setRemoteDescription({ type: 'answer', sdp });
    watchTransports(s);
    return at;
  };

  const requireSession = () => {
    if (!session) throw new Error('no peer connection: send "answer" first');
    return session;
  };

  const openChannel = (label) => {
    const channel = requireSession().channels.get(label);
    if (!channel || channel.readyState !== 'open') throw new Error(`data channel "${label}" is not open`);
    return channel;
  };

  const send = ({ text, label = 'oai-events', binary = false }) => {
    if (typeof text !== 'string') throw new Error('send needs "text"');
    const channel = openChannel(label);
    const bytes = new TextEncoder().encode(text);
    channel.send(binary ? bytes : text);
    return bytes.length;
  };

  const requireTone = () => {
    const s = requireSession();
    if (!s.toneGain) throw new Error('this session sends the microphone, not a tone');
    return s;
  };

  // Sets the amplitude of the tone (or of its bursts) at once.
  const setGain = ({ value }) => {
    if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error('gain needs a number "value"');
    requireTone().toneGain.gain.setValueAtTime(value, audio().currentTime);
    return value;
  };

  // Stops or resumes sending while the track stays negotiated: with no track on the sender
  // Chromium sends no RTP at all (outbound packetsSent stands still).
  const sending = async ({ on }) => {
    if (typeof on !== 'boolean') throw new Error('sending needs a boolean "on"');
    const s = requireSession();
    if (!s.sender) throw new Error('no audio sender');
    await s.sender.replaceTrack(on ? s.tone.getAudioTracks()[0] : null);
    return on;
  };

  // Replaces the tone by bursts of it: `burst_ms` of tone_hz at the start of every
  // `period_ms`, silence in between. With `tones_hz` the pattern is one burst of each of
  // those tones in turn, so a listener can tell the bursts apart. The pattern loops on the
  // audio clock, so the bursts keep their period exactly whatever the page's timers do. Each
  // burst starts at a zero crossing.
  const bursts = ({ period_ms = 500, burst_ms = 100, tone_hz = 1000, tones_hz }) => {
    for (const [name, v] of [['period_ms', period_ms], ['burst_ms', burst_ms], ['tone_hz', tone_hz]]) {
      if (typeof v !== 'number' || !(v > 0)) throw new Error(`bursts needs a positive number "${name}"`);
    }
    if (burst_ms >= period_ms) throw new Error('"burst_ms" must be shorter than "period_ms"');
    if (tone_hz >= SAMPLE_RATE / 2) throw new Error('"tone_hz" must be below 24000');
    if (tones_hz !== undefined && !(Array.isArray(tones_hz) && tones_hz.length >= 1 && tones_hz.length <= 16
        && tones_hz.every((hz) => typeof hz === 'number' && hz > 0 && hz < SAMPLE_RATE / 2))) {
      throw new Error('"tones_hz" must be 1 to 16 numbers in (0, 24000)');
    }
    const s = requireTone();
    const c = audio();
    const tones = tones_hz || [tone_hz];
    const period = Math.round((period_ms * SAMPLE_RATE) / 1000);
    const loud = Math.round((burst_ms * SAMPLE_RATE) / 1000);
    const buffer = c.createBuffer(1, period * tones.length, SAMPLE_RATE);
    const data = buffer.getChannelData(0);
    tones.forEach((hz, k) => {
      for (let i = 0; i < loud; ++i) data[k * period + i] = Math.sin((2 * Math.PI * hz * i) / SAMPLE_RATE);
    });
    const source = c.createBufferSource();
    source.buffer = buffer;
    source.loop = true;
    s.osc.disconnect();
    if (s.pattern) { s.pattern.stop(); s.pattern.disconnect(); }
    source.connect(s.toneGain);
    // A start a little ahead names the frame the pattern starts on, which dates each sent
    // burst's place in it (see onsets); started late, the pattern only shifts within a period.
    const start = Math.ceil((c.currentTime + BURSTS_START_S) * SAMPLE_RATE);
    source.start(start / SAMPLE_RATE);
    s.pattern = source;
    s.patternAt = { start, period, cycle: tones.length };
    return { period_ms, burst_ms };
  };

  // Starts dating onsets in the audio received from the other side and, when this side
  // sends a tone, in that tone as it enters the peer connection. Forgets earlier onsets.
  const watch = async ({ threshold = 0.05, quiet_ms = 50 }) => {
    if (typeof threshold !== 'number' || !(threshold > 0 && threshold < 1)) throw new Error('watch needs "threshold" in (0, 1)');
    if (typeof quiet_ms !== 'number' || !(quiet_ms >= 1 && quiet_ms <= 10000)) throw new Error('watch needs "quiet_ms" in [1, 10000]');
    const s = requireSession();
    if (!s.remoteStream) throw new Error('no remote audio track yet');
    stopWatching(s);
    const c = audio();
    await c.resume();
    await loadTap();
    if (session !== s) throw new Error('the session ended');
    s.watches.received = new OnsetWatch(c.createMediaStreamSource(s.remoteStream), threshold, quiet_ms);
    if (s.toneGain) s.watches.sent = new OnsetWatch(s.toneGain, threshold, quiet_ms);
    return { received: true, sent: Boolean(s.toneGain) };
  };

  // The onsets since "watch"; for each sent one also its burst's place in the bursts
  // pattern (-1 outside one).
  const onsets = () => {
    const s = requireSession();
    if (!s.watches.received) throw new Error('not watching: send "watch" first');
    const sent = s.watches.sent ? s.watches.sent.all() : [];
    const frames = s.watches.sent ? s.watches.sent.frames : [];
    const p = s.patternAt;
    const sentBurst = frames.map((f) => (p && f >= p.start ? Math.floor((f - p.start) / p.period) % p.cycle : -1));
    return { received: s.watches.received.all(), sent, sent_burst: sentBurst };
  };

  const stats = async () => {
    const s = requireSession();
    const out = {
      connectionState: s.pc.connectionState,
      packetsReceived: 0, bytesReceived: 0, packetsLost: 0, jitter: 0,
      audioLevel: 0, totalAudioEnergy: 0, totalSamplesDuration: 0,
      totalSamplesReceived: 0, concealedSamples: 0,
      jitterBufferDelay: 0, jitterBufferTargetDelay: 0, jitterBufferEmittedCount: 0,
      fecPacketsReceived: 0, fecPacketsDiscarded: 0,
      packetsSent: 0, bytesSent: 0, codec: '',
    };
    const report = await s.pc.getStats();
    report.forEach((r) => {
      if (r.kind !== 'audio') return;
      if (r.type === 'inbound-rtp') {
        for (const k of ['packetsReceived', 'bytesReceived', 'packetsLost', 'jitter', 'audioLevel',
          'totalAudioEnergy', 'totalSamplesDuration', 'totalSamplesReceived', 'concealedSamples',
          'jitterBufferDelay', 'jitterBufferTargetDelay', 'jitterBufferEmittedCount',
          'fecPacketsReceived', 'fecPacketsDiscarded']) {
          if (typeof r[k] === 'number') out[k] = r[k];
        }
        const codec = r.codecId && report.get(r.codecId);
        if (codec) out.codec = codec.mimeType;
      } else if (r.type === 'outbound-rtp') {
        if (typeof r.packetsSent === 'number') out.packetsSent = r.packetsSent;
        if (typeof r.bytesSent === 'number') out.bytesSent = r.bytesSent;
      }
    });
    return out;
  };

  // In-place radix-2 FFT of (re, im), length a power of two.
  const fft = (re, im) => {
    const n = re.length;
    for (let i = 1, j = 0; i < n; ++i) {
      let bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
    }
    for (let len = 2; len <= n; len <<= 1) {
      const step = (-2 * Math.PI) / len;
      for (let i = 0; i < n; i += len) {
        for (let k = 0; k < len / 2; ++k) {
          const wr = Math.cos(step * k);
          const wi = Math.sin(step * k);
          const a = i + k;
          const b = a + len / 2;
          const tr = re[b] * wr - im[b] * wi;
          const ti = re[b] * wi + im[b] * wr;
          re[b] = re[a] - tr; im[b] = im[a] - ti;
          re[a] += tr; im[a] += ti;
        }
      }
    }
  };

  // Frequency of the strongest spectral peak between 20 Hz and 20 kHz: Hann window,
  // zero padding to a power of two, and a parabola through the log magnitudes of the
  // peak bin and its neighbours, which places a pure tone to well under 1 Hz. A peak is
  // robust to the splices and concealment a jitter buffer makes, unlike zero crossings.
  const dominantHz = (x) => {
    let n = 1;
    while (n < x.length) n <<= 1;
    const re = new Float64Array(n);
    const im = new Float64Array(n);
    for (let i = 0; i < x.length; ++i) re[i] = x[i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (x.length - 1)));
    fft(re, im);
    const binHz = SAMPLE_RATE / n;
    const mag = (k) => Math.hypot(re[k], im[k]) + 1e-30;
    let best = Math.max(1, Math.ceil(20 / binHz));
    const top = Math.min(n / 2 - 1, Math.floor(20000 / binHz));
    for (let k = best + 1; k <= top; ++k) if (mag(k) > mag(best)) best = k;
    const [l, c, r] = [Math.log(mag(best - 1)), Math.log(mag(best)), Math.log(mag(best + 1))];
    const denom = l - 2 * c + r;
    const offset = denom === 0 ? 0 : (0.5 * (l - r)) / denom;
    return (best + offset) * binHz;
  };

  const SILENCE_RMS = 1e-4;

  const analyse = async ({ ms = 1000 }) => {
    if (typeof ms !== 'number' || !(ms > 0) || ms > 60000) throw new Error('analyse needs "ms" in (0, 60000]');
    const s = requireSession();
    if (!s.remoteStream) throw new Error('no remote audio track yet');
    await audio().resume();
    await loadTap();
    const wanted = Math.round((ms * SAMPLE_RATE) / 1000);
    const samples = new Float32Array(wanted);
    let have = 0;
    const source = audio().createMediaStreamSource(s.remoteStream);
    const tap = new AudioWorkletNode(audio(), 'varnel-tap', { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1, channelCountMode: 'explicit' });
    const done = new Promise((resolve) => {
      tap.port.onmessage = ({ data }) => {
        const n = Math.min(data.length, wanted - have);
        samples.set(data.subarray(0, n), have);
        have += n;
        if (have === wanted) resolve();
      };
    });
    source.connect(tap);
    try {
      await withTimeout(done, ms + ANALYSE_SLACK_MS, 'audio rendering stalled during analyse');
    } finally {
      source.disconnect();
      tap.port.onmessage = null;
    }
    let sum = 0;
    let peak = 0;
    for (const v of samples) { sum += v * v; peak = Math.max(peak, Math.abs(v)); }
    const rms = Math.sqrt(sum / samples.length);
    return { rms, peak, freq_hz: rms < SILENCE_RMS ? 0 : dominantHz(samples), samples: samples.length };
  };

  const close = () => {
    const s = requireSession();
    if (s.closed) return;
    s.closed = true;
    stopWatching(s);
    stopLocalAudio(s);
    s.pc.close();
    // close() changes the state without firing connectionstatechange; report it anyway.
    emit({ event: 'state', state: 'closed' });
  };

  window.varnel = { answer, offer, accept, send, gain: setGain, sending, bursts, watch, onsets, stats, analyse, close };
})();
