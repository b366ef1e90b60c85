// The second test peer: pion (Go) playing the remote voice service for varnel-live's tests,
// next to the Chromium one (../remote-peer.mjs). It speaks the same JSON Lines protocol
// (../README.md): commands on stdin, events on stdout (one object per line), diagnostics on
// stderr, each line starting "pion-peer: ".
//
// pion routes incoming RTP only by the SSRCs the offer declares (or a MID with a RID); it
// has no payload-type fallback. So audio arriving here proves the helper's offer declares
// its stream. This peer also reports, per received packet, the header extensions on the
// wire, and what its DTLS and SCTP layers see when the helper says goodbye.
//
// Commands run one at a time in the order received; "quit", the end of stdin, SIGTERM and
// SIGINT end the program at once with status 0.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"
)

var (
	outMu sync.Mutex
	out   = bufio.NewWriter(os.Stdout)
)

// emit writes one event line and flushes it, so it is out before the next command is read.
func emit(event map[string]interface{}) {
	line, err := json.Marshal(event)
	if err != nil {
		logf("cannot encode an event: %v", err)
		return
	}
	outMu.Lock()
	defer outMu.Unlock()
	out.Write(line)
	out.WriteByte('\n')
	if err := out.Flush(); err != nil {
		// The caller is gone.
		os.Exit(0)
	}
}

func logf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "pion-peer: "+format+"\n", args...)
}

type command map[string]interface{}

func (c command) str(key, fallback string) string {
	if v, ok := c[key].(string); ok {
		return v
	}
	return fallback
}

func (c command) num(key string, fallback float64) float64 {
	if v, ok := c[key].(float64); ok {
		return v
	}
	return fallback
}

func (c command) flag(key string) bool {
	v, ok := c[key].(bool)
	return ok && v
}

// reply sends a command's one reply, with its id when it had one.
func reply(c command, event map[string]interface{}) {
	if id, ok := c["id"]; ok {
		event["id"] = id
	}
	emit(event)
}

func main() {
	started := time.Now()
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT, syscall.SIGHUP)
	go func() {
		<-signals
		closeSession()
		os.Exit(0)
	}()

	emit(map[string]interface{}{"event": "ready", "stack": "pion", "launch_ms": time.Since(started).Milliseconds()})

	scanner := bufio.NewScanner(os.Stdin)
	scanner.Buffer(make([]byte, 1<<20), 1<<24)
	for scanner.Scan() {
		line := scanner.Bytes()
		if len(line) == 0 {
			continue
		}
		var c command
		if err := json.Unmarshal(line, &c); err != nil || c == nil {
			emit(map[string]interface{}{"event": "error", "message": "bad command line: expected an object with a string \"cmd\""})
			continue
		}
		name, ok := c["cmd"].(string)
		if !ok {
			emit(map[string]interface{}{"event": "error", "message": "bad command line: expected an object with a string \"cmd\""})
			continue
		}
		if name == "quit" {
			break
		}
		handler, ok := handlers[name]
		if !ok {
			reply(c, map[string]interface{}{"event": "error", "message": "unknown command: " + name})
			continue
		}
		result, err := handler(c)
		if err != nil {
			reply(c, map[string]interface{}{"event": "error", "message": err.Error()})
			continue
		}
		reply(c, result)
	}
	closeSession()
}

var handlers = map[string]func(command) (map[string]interface{}, error){
	"answer": func(c command) (map[string]interface{}, error) {
		sdp, err := answer(c)
		if err != nil {
			return nil, err
		}
		return map[string]interface{}{"event": "answer", "sdp": sdp}, nil
	},
	"send": func(c command) (map[string]interface{}, error) {
		n, err := send(c.str("text", ""), c.str("label", "oai-events"), false)
		return map[string]interface{}{"event": "sent", "bytes": n}, err
	},
	"send_binary": func(c command) (map[string]interface{}, error) {
		n, err := send(c.str("text", ""), c.str("label", "oai-events"), true)
		return map[string]interface{}{"event": "sent", "bytes": n}, err
	},
	"gain": func(c command) (map[string]interface{}, error) {
		v, ok := c["value"].(float64)
		if !ok {
			return nil, fmt.Errorf("gain needs a number \"value\"")
		}
		if err := setGain(v); err != nil {
			return nil, err
		}
		return map[string]interface{}{"event": "gain", "value": v}, nil
	},
	"stats": func(c command) (map[string]interface{}, error) {
		s, err := stats()
		if err != nil {
			return nil, err
		}
		s["event"] = "stats"
		return s, nil
	},
	"analyse": func(c command) (map[string]interface{}, error) {
		ms := c.num("ms", 1000)
		if !(ms > 0 && ms <= 60000) {
			return nil, fmt.Errorf("analyse needs \"ms\" in (0, 60000]")
		}
		a, err := record(time.Duration(ms) * time.Millisecond)
		if err != nil {
			return nil, err
		}
		return map[string]interface{}{"event": "analysis", "rms": a.RMS, "peak": a.Peak, "freq_hz": a.FreqHz, "samples": a.Samples}, nil
	},
	"close": func(c command) (map[string]interface{}, error) {
		if err := hangUp(); err != nil {
			return nil, err
		}
		return map[string]interface{}{"event": "closed"}, nil
	},
}
