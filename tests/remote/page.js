// Runs inside the test peer's Chromium page. It plays the remote voice service: one
// RTCPeerConnection at a time answers the helper's offer, sends a WebAudio tone on its
// audio track and listens on the data channels the helper opens.
//
// In: calls of window.varnel.<op>(args) made by remote-peer.mjs through page.evaluate.
// Out: each call's result (or a thrown Error, whose message becomes an "error" event),
// and unsolicited events passed to window.varnelEmit (exposed by remote-peer.mjs).
// Everything runs on the page's main thread, except the tap processor on the audio
// rendering thread, which only copies samples out.
(() => {
  const SAMPLE_RATE = 48000;
  const GATHER_TIMEOUT_MS = 10000;
  const ANALYSE_SLACK_MS = 5000;
  const TAP_BATCH = 4096;

  const emit = (ev) => window.varnelEmit(ev);
  const ctx = new AudioContext({ sampleRate: SAMPLE_RATE });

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
    registerProcessor('varnel-tap', VarnelTap);`;
  let tapReady = null;
  const loadTap = () => {
    if (!tapReady) {
      const url = URL.createObjectURL(new Blob([TAP_SOURCE], { type: 'application/javascript' }));
      tapReady = ctx.audioWorklet.addModule(url);
    }
    return tapReady;
  };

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

  const bytesToBase64 = (bytes) => {
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  };

  const watchChannel = (s, channel) => {
    channel.binaryType = 'arraybuffer';
    s.channels.set(channel.label, channel);
    const current = () => session === s;
    const opened = () => { if (current()) emit({ event: 'dc_open', label: channel.label }); };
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

  const closeSession = () => {
    if (!session) return;
    const s = session;
    session = null;
    if (!s.closed) {
      s.closed = true;
      s.osc.stop();
      if (s.pattern) s.pattern.stop();
      s.pc.close();
    }
    s.osc.disconnect();
    if (s.pattern) s.pattern.disconnect();
    if (s.audioEl) s.audioEl.srcObject = null;
  };

  // Starts a new session (closing any earlier one): a peer connection whose local
  // audio track carries a tone of `tone_hz` at `gain` (full scale 1).
  const newSession = async (tone_hz, gain) => {
    if (typeof tone_hz !== 'number' || !(tone_hz > 0 && tone_hz < SAMPLE_RATE / 2)) throw new Error('"tone_hz" must be a number in (0, 24000)');
    if (typeof gain !== 'number' || !Number.isFinite(gain)) throw new Error('"gain" must be a number');
    closeSession();
    await ctx.resume();
    const pc = new RTCPeerConnection();
    const osc = ctx.createOscillator();
    osc.frequency.value = tone_hz;
    const toneGain = ctx.createGain();
    toneGain.gain.value = gain;
    const dest = ctx.createMediaStreamDestination();
    osc.connect(toneGain).connect(dest);
    osc.start();
    const s = { pc, osc, toneGain, tone: dest.stream, channels: new Map(), remoteStream: null, audioEl: null, closed: false };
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
      // WebAudio only receives a remote WebRTC stream while a media element plays it.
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
  const answer = async ({ sdp, tone_hz = 660, gain = 0.3, tamper_fingerprint = false }) => {
    if (typeof sdp !== 'string' || sdp === '') throw new Error('answer needs "sdp" (the offer text)');
    const s = await newSession(tone_hz, gain);
    await s.pc.setRemoteDescription({ type: 'offer', sdp });
    s.sender = s.pc.addTrack(s.tone.getAudioTracks()[0], s.tone);
    const local = await completeLocalDescription(s.pc, await s.pc.createAnswer());
    watchTransports(s);
    return tamper_fingerprint ? tamperFingerprint(local) : local;
  };

  // The helper's role, for checking this peer without the helper: one sendrecv audio
  // track and the data channel "oai-events".
  const offer = async ({ tone_hz = 440, gain = 0.3 }) => {
    const s = await newSession(tone_hz, gain);
    s.sender = s.pc.addTrack(s.tone.getAudioTracks()[0], s.tone);
    watchChannel(s, s.pc.createDataChannel('oai-events'));
    return completeLocalDescription(s.pc, await s.pc.createOffer());
  };

  const accept = async ({ sdp }) => {
    if (typeof sdp !== 'string' || sdp === '') throw new Error('accept needs "sdp" (the answer text)');
    await requireSession().pc.setRemoteDescription({ type: 'answer', sdp });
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

  const setGain = ({ value }) => {
    if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error('gain needs a number "value"');
    requireSession().toneGain.gain.setValueAtTime(value, ctx.currentTime);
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
  // `period_ms`, silence in between. The pattern loops on the audio clock, so the bursts keep
  // their period exactly whatever the page's timers do. Each burst starts at a zero crossing.
  const bursts = ({ period_ms = 500, burst_ms = 100, tone_hz = 1000 }) => {
    for (const [name, v] of [['period_ms', period_ms], ['burst_ms', burst_ms], ['tone_hz', tone_hz]]) {
      if (typeof v !== 'number' || !(v > 0)) throw new Error(`bursts needs a positive number "${name}"`);
    }
    if (burst_ms >= period_ms) throw new Error('"burst_ms" must be shorter than "period_ms"');
    if (tone_hz >= SAMPLE_RATE / 2) throw new Error('"tone_hz" must be below 24000');
    const s = requireSession();
    const length = Math.round((period_ms * SAMPLE_RATE) / 1000);
    const loud = Math.round((burst_ms * SAMPLE_RATE) / 1000);
    const buffer = ctx.createBuffer(1, length, SAMPLE_RATE);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < loud; ++i) data[i] = Math.sin((2 * Math.PI * tone_hz * i) / SAMPLE_RATE);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.loop = true;
    s.osc.disconnect();
    if (s.pattern) { s.pattern.stop(); s.pattern.disconnect(); }
    source.connect(s.toneGain);
    source.start();
    s.pattern = source;
    return { period_ms, burst_ms };
  };

  const stats = async () => {
    const s = requireSession();
    const out = {
      connectionState: s.pc.connectionState,
      packetsReceived: 0, bytesReceived: 0, packetsLost: 0, jitter: 0,
      audioLevel: 0, totalAudioEnergy: 0, totalSamplesDuration: 0,
      totalSamplesReceived: 0, concealedSamples: 0,
      packetsSent: 0, bytesSent: 0, codec: '',
    };
    const report = await s.pc.getStats();
    report.forEach((r) => {
      if (r.kind !== 'audio') return;
      if (r.type === 'inbound-rtp') {
        for (const k of ['packetsReceived', 'bytesReceived', 'packetsLost', 'jitter', 'audioLevel',
          'totalAudioEnergy', 'totalSamplesDuration', 'totalSamplesReceived', 'concealedSamples']) {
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
    await loadTap();
    const wanted = Math.round((ms * SAMPLE_RATE) / 1000);
    const samples = new Float32Array(wanted);
    let have = 0;
    const source = ctx.createMediaStreamSource(s.remoteStream);
    const tap = new AudioWorkletNode(ctx, 'varnel-tap', { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1, channelCountMode: 'explicit' });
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
    s.osc.stop();
    if (s.pattern) s.pattern.stop();
    s.pc.close();
    // close() changes the state without firing connectionstatechange; report it anyway.
    emit({ event: 'state', state: 'closed' });
  };

  window.varnel = { answer, offer, accept, send, gain: setGain, sending, bursts, stats, analyse, close };
})();
