package main

// One peer connection at a time answers the helper's offer: it sends a tone, listens on the
// data channels the helper opens, and notes what arrives on the wire.

import (
	"encoding/base64"
	"errors"
	"fmt"
	"math"
	"regexp"
	"strconv"
	"sync"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/rtp"
	"github.com/pion/sdp"
	"github.com/pion/webrtc"
	"github.com/pion/webrtc/pkg/media"
)

const gatherTimeout = 10 * time.Second

// What an answer may accept, by the names tests use.
var extensionURIs = map[string]string{
	"mid":  sdp.SDESMidURI,
	"twcc": sdp.TransportCCURI,
}

type session struct {
	pc     *webrtc.PeerConnection
	done   chan struct{} // closed when the session ends
	closed bool

	mu        sync.Mutex
	gain      float64
	channels  map[string]*webrtc.DataChannel
	track     *webrtc.TrackRemote
	state     string
	received  receivedStats
	recorders []*recorder
	dtlsEnded bool
}

// What the helper's RTP looked like on arrival.
type receivedStats struct {
	packets      int
	bytes        int
	codec        string
	ssrc         uint32
	streamID     string
	trackID      string
	negotiated   map[uint8]string // header extension id -> URI, as negotiated
	extensions   map[string]int   // URI (or "id:N" when not negotiated) -> packets carrying it
	midValues    map[string]int
	twccPrevious int // -1 before the first packet with a transport-wide sequence number
	twccPackets  int
	twccGaps     int // packets whose number is not the previous one plus one
	emptyPayload int
	lbrrPackets  int            // packets carrying in-band FEC for the frame before them
	haveSeq      bool           // whether highestSeq is set
	highestSeq   int64          // extended RTP sequence number
	arrived      map[int64]bool // extended sequence number -> carries LBRR
	// Packets this peer dropped on purpose ("drop_every"), and gaps in the sequence as read
	// whose last packet was decoded from the next packet's FEC.
	dropped      int
	fecRecovered int
	previousSeq  int // -1 before the first packet
}

// extend unrolls a 16-bit sequence number around the highest one seen.
func (r *receivedStats) extend(seq uint16) int64 {
	if !r.haveSeq {
		r.haveSeq = true
		r.highestSeq = int64(seq)
		return r.highestSeq
	}
	ext := r.highestSeq + int64(int16(seq-uint16(r.highestSeq)))
	if ext > r.highestSeq {
		r.highestSeq = ext
	}
	return ext
}

// losses counts the packets between the first and the highest that never arrived, and of
// those the ones whose successor arrived carrying LBRR: a receiver could rebuild them.
func (r *receivedStats) losses() (lost, recoverable int) {
	lowest := r.highestSeq
	for seq := range r.arrived {
		if seq < lowest {
			lowest = seq
		}
	}
	for seq := lowest; seq < r.highestSeq; seq++ {
		if _, ok := r.arrived[seq]; ok {
			continue
		}
		lost++
		if r.arrived[seq+1] {
			recoverable++
		}
	}
	return lost, recoverable
}

type recorder struct {
	want    int
	samples []float32
	full    chan struct{}
}

var (
	current   *session
	currentMu sync.Mutex
)

func active() (*session, error) {
	currentMu.Lock()
	defer currentMu.Unlock()
	if current == nil {
		return nil, errors.New("no peer connection: send \"answer\" first")
	}
	return current, nil
}

func closeSession() {
	currentMu.Lock()
	s := current
	current = nil
	currentMu.Unlock()
	if s != nil {
		s.close()
	}
}

func (s *session) close() {
	s.mu.Lock()
	if s.closed {
		s.mu.Unlock()
		return
	}
	s.closed = true
	close(s.done)
	s.mu.Unlock()
	_ = s.pc.Close()
}

// emitFor reports an event of this session only while it is the current one.
func (s *session) emitFor(event map[string]interface{}) {
	currentMu.Lock()
	isCurrent := current == s
	currentMu.Unlock()
	s.mu.Lock()
	closed := s.closed
	s.mu.Unlock()
	if isCurrent && !closed {
		emit(event)
	}
}

// dropper drops every nth RTP packet it reads from the helper before the interceptors after
// it see it: for pion's receiver reports, and for the track, the packet was lost on the way.
type dropper struct {
	interceptor.NoOp
	every int
	s     *session
}

func (d *dropper) NewInterceptor(_ string) (interceptor.Interceptor, error) { return d, nil }

func (d *dropper) BindRemoteStream(_ *interceptor.StreamInfo, reader interceptor.RTPReader) interceptor.RTPReader {
	n := 0
	return interceptor.RTPReaderFunc(func(b []byte, a interceptor.Attributes) (int, interceptor.Attributes, error) {
		for {
			size, attributes, err := reader.Read(b, a)
			if err != nil {
				return size, attributes, err
			}
			n++
			if n%d.every != 0 {
				return size, attributes, nil
			}
			d.s.mu.Lock()
			d.s.received.dropped++
			d.s.mu.Unlock()
		}
	})
}

// The answer's fmtp line for payload type 111, replaced in the text only (pion itself
// negotiates with the offer's parameters); an empty value removes the line.
var opusFmtpLine = regexp.MustCompile(`(?m)^a=fmtp:111 [^\r\n]*\r?\n`)

func replaceOpusFmtp(text, fmtp string) string {
	line := ""
	if fmtp != "" {
		line = "a=fmtp:111 " + fmtp + "\r\n"
	}
	return opusFmtpLine.ReplaceAllLiteralString(text, line)
}

// Flips every bit of the first byte of each a=fingerprint line (the text only).
var fingerprintLine = regexp.MustCompile(`(?m)^(a=fingerprint:\S+ )([0-9A-Fa-f]{2})`)

func tamperFingerprint(text string) (string, error) {
	count := 0
	out := fingerprintLine.ReplaceAllStringFunc(text, func(line string) string {
		count++
		m := fingerprintLine.FindStringSubmatch(line)
		b, _ := strconv.ParseUint(m[2], 16, 8)
		return m[1] + fmt.Sprintf("%02X", b^0xff)
	})
	if count == 0 {
		return "", errors.New("answer has no a=fingerprint line")
	}
	return out, nil
}

func answer(c command) (string, error) {
	offer := c.str("sdp", "")
	if offer == "" {
		return "", errors.New("answer needs \"sdp\" (the offer text)")
	}
	toneHz := c.num("tone_hz", 660)
	if !(toneHz > 0 && toneHz < sampleRate/2) {
		return "", errors.New("\"tone_hz\" must be a number in (0, 24000)")
	}
	reorderEvery := int(c.num("reorder_every", 0))
	if reorderEvery == 1 || reorderEvery < 0 {
		return "", errors.New("\"reorder_every\" must be 0 (off) or at least 2")
	}
	accepted := []string{"mid", "twcc"}
	if list, ok := c["extensions"].([]interface{}); ok {
		accepted = accepted[:0]
		for _, v := range list {
			name, _ := v.(string)
			if _, known := extensionURIs[name]; !known {
				return "", fmt.Errorf("unknown header extension %q (known: mid, twcc)", name)
			}
			accepted = append(accepted, name)
		}
	}
	dropEvery := int(c.num("drop_every", 0))
	if dropEvery == 1 || dropEvery < 0 {
		return "", errors.New("\"drop_every\" must be 0 (none) or at least 2")
	}
	closeSession()

	m := &webrtc.MediaEngine{}
	if err := m.RegisterCodec(webrtc.RTPCodecParameters{
		RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus, ClockRate: sampleRate, Channels: 2, SDPFmtpLine: "minptime=10;useinbandfec=1"},
		PayloadType:        111,
	}, webrtc.RTPCodecTypeAudio); err != nil {
		return "", err
	}
	s := &session{done: make(chan struct{}), gain: c.num("gain", 0.3), channels: map[string]*webrtc.DataChannel{}}
	s.received.twccPrevious = -1
	s.received.previousSeq = -1
	registry := &interceptor.Registry{}
	if dropEvery > 0 {
		registry.Add(&dropper{every: dropEvery, s: s}) // first: the reports count what it lets through
	}
	if err := webrtc.ConfigureRTCPReports(registry); err != nil {
		return "", err
	}
	if reorderEvery > 0 {
		registry.Add(reorderFactory{every: reorderEvery})
	}
	for _, name := range accepted {
		if name == "twcc" {
			// Accepting transport-wide sequence numbers means sending their feedback.
			if err := webrtc.ConfigureTWCCSender(m, registry); err != nil {
				return "", err
			}
			continue
		}
		if err := m.RegisterHeaderExtension(webrtc.RTPHeaderExtensionCapability{URI: extensionURIs[name]}, webrtc.RTPCodecTypeAudio); err != nil {
			return "", err
		}
	}
	se := webrtc.SettingEngine{}
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	// An ICE-lite answerer (a=ice-lite), as many media servers are: it answers checks and
	// never sends its own, so a lost check is only ever repeated by the offerer.
	se.SetLite(c.flag("ice_lite"))
	se.LoggerFactory = &layerLogs{s: s}
	api := webrtc.NewAPI(webrtc.WithMediaEngine(m), webrtc.WithInterceptorRegistry(registry), webrtc.WithSettingEngine(se))

	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		return "", err
	}
	s.pc = pc
	currentMu.Lock()
	current = s
	currentMu.Unlock()

	pc.OnConnectionStateChange(func(state webrtc.PeerConnectionState) {
		s.mu.Lock()
		s.state = state.String()
		s.mu.Unlock()
		s.emitFor(map[string]interface{}{"event": "state", "state": state.String()})
	})
	pc.OnICEConnectionStateChange(func(state webrtc.ICEConnectionState) {
		s.emitFor(map[string]interface{}{"event": "ice", "state": state.String()})
	})
	pc.OnDataChannel(func(dc *webrtc.DataChannel) { s.watchChannel(dc) })
	pc.OnTrack(func(track *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) { s.receive(track, receiver) })

	if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: offer}); err != nil {
		return "", err
	}
	tone, err := webrtc.NewTrackLocalStaticSample(webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus, ClockRate: sampleRate, Channels: 2}, "service-audio", "service")
	if err != nil {
		return "", err
	}
	sender, err := pc.AddTrack(tone)
	if err != nil {
		return "", err
	}
	go func() { // RTCP for our sender is read and dropped
		buf := make([]byte, 1500)
		for {
			if _, _, err := sender.Read(buf); err != nil {
				return
			}
		}
	}()
	local, err := pc.CreateAnswer(nil)
	if err != nil {
		return "", err
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(local); err != nil {
		return "", err
	}
	select {
	case <-gathered:
	case <-time.After(gatherTimeout):
		return "", errors.New("ICE gathering timed out")
	}
	go s.sendTone(tone, toneHz)
	text := pc.LocalDescription().SDP
	if fmtp, given := c["fmtp"].(string); given {
		text = replaceOpusFmtp(text, fmtp)
	}
	if c.flag("tamper_fingerprint") {
		return tamperFingerprint(text)
	}
	return text, nil
}

func (s *session) watchChannel(dc *webrtc.DataChannel) {
	label := dc.Label()
	dc.OnOpen(func() {
		s.mu.Lock()
		s.channels[label] = dc
		s.mu.Unlock()
		s.emitFor(map[string]interface{}{"event": "dc_open", "label": label})
	})
	dc.OnClose(func() { s.emitFor(map[string]interface{}{"event": "dc_close", "label": label}) })
	dc.OnMessage(func(msg webrtc.DataChannelMessage) {
		event := map[string]interface{}{"event": "dc_message", "label": label, "binary": !msg.IsString}
		if msg.IsString {
			event["text"] = string(msg.Data)
		} else {
			event["base64"] = base64.StdEncoding.EncodeToString(msg.Data)
		}
		s.emitFor(event)
	})
}

// sendTone sends 20 ms Opus frames of a sine in real time until the session ends.
func (s *session) sendTone(track *webrtc.TrackLocalStaticSample, hz float64) {
	enc, err := newOpusEncoder()
	if err != nil {
		logf("%v", err)
		return
	}
	defer enc.close()
	pcm := make([]int16, frameSamples)
	n := 0
	ticker := time.NewTicker(20 * time.Millisecond)
	defer ticker.Stop()
	for {
		select {
		case <-s.done:
			return
		case <-ticker.C:
		}
		s.mu.Lock()
		gain := s.gain
		s.mu.Unlock()
		for i := range pcm {
			pcm[i] = int16(32767 * gain * math.Sin(2*math.Pi*hz*float64(n)/sampleRate))
			n++
		}
		packet, err := enc.encode(pcm)
		if err != nil {
			logf("%v", err)
			return
		}
		if err := track.WriteSample(media.Sample{Data: packet, Duration: 20 * time.Millisecond}); err != nil {
			return
		}
	}
}

// receive notes every packet of the helper's track and decodes its audio for "analyse".
func (s *session) receive(track *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) {
	negotiated := map[uint8]string{}
	for _, ext := range receiver.GetParameters().HeaderExtensions {
		negotiated[uint8(ext.ID)] = ext.URI
	}
	s.mu.Lock()
	s.track = track
	r := &s.received
	r.codec = track.Codec().MimeType
	r.ssrc = uint32(track.SSRC())
	r.streamID = track.StreamID()
	r.trackID = track.ID()
	r.negotiated = negotiated
	r.extensions = map[string]int{}
	r.midValues = map[string]int{}
	r.arrived = map[int64]bool{}
	s.mu.Unlock()
	s.emitFor(map[string]interface{}{"event": "track", "kind": track.Kind().String(), "ssrc": uint32(track.SSRC()), "stream_id": track.StreamID(), "track_id": track.ID()})

	dec, err := newOpusDecoder()
	if err != nil {
		logf("%v", err)
		return
	}
	defer dec.close()
	for {
		packet, _, err := track.ReadRTP()
		if err != nil {
			return
		}
		// Packets missing before this one: the last of them rebuilt from this one's FEC where
		// it carries some, the others concealed, as a receiver would play them.
		missing := 0
		s.mu.Lock()
		if r.previousSeq >= 0 {
			missing = (int(packet.SequenceNumber) - r.previousSeq - 1) & 0xffff
		}
		r.previousSeq = int(packet.SequenceNumber)
		s.mu.Unlock()
		var pcm []float32
		recovered := 0
		if missing > 0 && missing < 50 && len(packet.Payload) > 0 {
			for k := 0; k < missing; k++ {
				var frame []float32
				if k == missing-1 && hasLBRR(packet.Payload) {
					frame, err = dec.recover(packet.Payload)
					recovered++
				} else {
					frame, err = dec.conceal()
				}
				if err != nil {
					logf("%v", err)
				}
				pcm = append(pcm, frame...)
			}
		}
		if len(packet.Payload) > 0 {
			frame, err := dec.decode(packet.Payload)
			if err != nil {
				logf("%v", err)
			}
			pcm = append(pcm, frame...)
		}
		s.mu.Lock()
		r.fecRecovered += recovered
		r.packets++
		r.bytes += len(packet.Payload)
		if len(packet.Payload) == 0 {
			r.emptyPayload++
		}
		lbrr := hasLBRR(packet.Payload)
		if lbrr {
			r.lbrrPackets++
		}
		r.arrived[r.extend(packet.SequenceNumber)] = lbrr
		for _, id := range packet.GetExtensionIDs() {
			uri, ok := negotiated[id]
			if !ok {
				uri = "id:" + strconv.Itoa(int(id))
			}
			r.extensions[uri]++
			value := packet.GetExtension(id)
			switch uri {
			case sdp.SDESMidURI:
				r.midValues[string(value)]++
			case sdp.TransportCCURI:
				if len(value) >= 2 {
					seq := int(value[0])<<8 | int(value[1])
					if r.twccPrevious >= 0 && seq != (r.twccPrevious+1)&0xffff {
						r.twccGaps++
					}
					r.twccPrevious = seq
					r.twccPackets++
				}
			}
		}
		for _, rec := range s.recorders {
			if len(rec.samples) < rec.want {
				take := rec.want - len(rec.samples)
				if take > len(pcm) {
					take = len(pcm)
				}
				rec.samples = append(rec.samples, pcm[:take]...)
				if len(rec.samples) == rec.want {
					close(rec.full)
				}
			}
		}
		s.mu.Unlock()
	}
}

func send(text, label string, binary bool) (int, error) {
	s, err := active()
	if err != nil {
		return 0, err
	}
	s.mu.Lock()
	dc := s.channels[label]
	s.mu.Unlock()
	if dc == nil || dc.ReadyState() != webrtc.DataChannelStateOpen {
		return 0, fmt.Errorf("data channel %q is not open", label)
	}
	if binary {
		err = dc.Send([]byte(text))
	} else {
		err = dc.SendText(text)
	}
	return len(text), err
}

func setGain(v float64) error {
	s, err := active()
	if err != nil {
		return err
	}
	s.mu.Lock()
	s.gain = v
	s.mu.Unlock()
	return nil
}

func stats() (map[string]interface{}, error) {
	s, err := active()
	if err != nil {
		return nil, err
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	r := s.received
	mids := []string{}
	for v := range r.midValues {
		mids = append(mids, v)
	}
	extensions := map[string]int{}
	for k, v := range r.extensions {
		extensions[k] = v
	}
	lost, recoverable := r.losses()
	negotiated := map[string]string{}
	for id, uri := range r.negotiated {
		negotiated[strconv.Itoa(int(id))] = uri
	}
	return map[string]interface{}{
		"connectionState":       s.pc.ConnectionState().String(),
		"packetsReceived":       r.packets,
		"bytesReceived":         r.bytes,
		"codec":                 r.codec,
		"ssrc":                  r.ssrc,
		"stream_id":             r.streamID,
		"track_id":              r.trackID,
		"negotiated_extensions": negotiated,
		"extensions":            extensions,
		"mid_values":            mids,
		"twcc_packets":          r.twccPackets,
		"twcc_gaps":             r.twccGaps,
		"empty_payloads":        r.emptyPayload,
		"lbrr_packets":          r.lbrrPackets,
		"lost_packets":          lost,
		"fec_recoverable":       recoverable,
		"dropped":               r.dropped,
		"fec_recovered":         r.fecRecovered,
	}, nil
}

// record collects the next `d` of decoded audio from the helper's track.
func record(d time.Duration) (analysis, error) {
	s, err := active()
	if err != nil {
		return analysis{}, err
	}
	s.mu.Lock()
	if s.track == nil {
		s.mu.Unlock()
		return analysis{}, errors.New("no remote audio track yet")
	}
	rec := &recorder{want: int(d.Seconds() * sampleRate), full: make(chan struct{})}
	s.recorders = append(s.recorders, rec)
	s.mu.Unlock()
	defer func() {
		s.mu.Lock()
		for i, r := range s.recorders {
			if r == rec {
				s.recorders = append(s.recorders[:i], s.recorders[i+1:]...)
				break
			}
		}
		s.mu.Unlock()
	}()
	select {
	case <-rec.full:
	case <-time.After(d + 5*time.Second):
		return analysis{}, errors.New("audio stalled during analyse")
	}
	s.mu.Lock()
	samples := append([]float32(nil), rec.samples...)
	s.mu.Unlock()
	return analyse(samples), nil
}

func hangUp() error {
	s, err := active()
	if err != nil {
		return err
	}
	s.mu.Lock()
	closed := s.closed
	s.mu.Unlock()
	if closed {
		return nil
	}
	s.emitFor(map[string]interface{}{"event": "state", "state": "closed"})
	s.mu.Lock()
	s.closed = true
	close(s.done)
	s.mu.Unlock()
	return s.pc.Close()
}

// reorderFactory makes interceptors that send every nth RTP packet of the tone after the one
// that follows it, as a network that reorders would deliver them.
type reorderFactory struct{ every int }

func (f reorderFactory) NewInterceptor(_ string) (interceptor.Interceptor, error) {
	return &reorderer{every: f.every}, nil
}

type reorderer struct {
	interceptor.NoOp
	every int
}

type heldPacket struct {
	header     rtp.Header
	payload    []byte
	attributes interceptor.Attributes
}

func (r *reorderer) BindLocalStream(_ *interceptor.StreamInfo, writer interceptor.RTPWriter) interceptor.RTPWriter {
	var mu sync.Mutex
	count := 0
	var held *heldPacket
	return interceptor.RTPWriterFunc(func(header *rtp.Header, payload []byte, attributes interceptor.Attributes) (int, error) {
		mu.Lock()
		defer mu.Unlock()
		count++
		if held == nil && count%r.every == 0 {
			held = &heldPacket{header.Clone(), append([]byte(nil), payload...), attributes}
			return len(payload), nil
		}
		n, err := writer.Write(header, payload, attributes)
		if held != nil {
			h := held
			held = nil
			if _, err := writer.Write(&h.header, h.payload, h.attributes); err != nil {
				return n, err
			}
		}
		return n, err
	})
}
