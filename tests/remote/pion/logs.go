package main

// pion reports what its DTLS and SCTP layers receive only in its logs: the close_notify
// alert (DTLS, trace level) and an association ended by an ABORT (SCTP, debug level). These
// loggers turn exactly those lines into events, and pass warnings and errors to stderr.
//
// pion's SCTP association closes the DTLS connection under it when it ends. So when the
// helper's ABORT is handled before its close_notify (they arrive a millisecond apart), the
// DTLS layer is already closed and never sees the alert: the "dtls" event then says
// close_notify false.

import (
	"fmt"
	"strings"

	"github.com/pion/logging"
)

type layerLogs struct{ s *session }

func (f *layerLogs) NewLogger(scope string) logging.LeveledLogger {
	return &layerLogger{scope: scope, s: f.s}
}

type layerLogger struct {
	scope string
	s     *session
}

func (l *layerLogger) watch(format string, args ...interface{}) {
	switch {
	case l.scope == "dtls" && format == "%s: <- %s":
		if text := fmt.Sprintf(format, args...); strings.Contains(text, "CloseNotify") {
			l.s.dtlsClosed(true)
		}
	case l.scope == "sctp" && format == "[%s] closing association..":
		l.s.dtlsClosed(false)
	case l.scope == "sctp" && format == "[%s] readLoop exited %s":
		text := fmt.Sprintf(format, args...)
		l.s.emitFor(map[string]interface{}{"event": "transport", "layer": "sctp", "state": "closed", "abort": strings.Contains(text, "abort chunk")})
	case strings.HasPrefix(format, "Incoming unhandled RTP"):
		l.s.emitFor(map[string]interface{}{"event": "unhandled_rtp", "message": fmt.Sprintf(format, args...)})
	}
}

func (l *layerLogger) Trace(msg string)                          {}
func (l *layerLogger) Tracef(format string, args ...interface{}) { l.watch(format, args...) }
func (l *layerLogger) Debug(msg string)                          {}
func (l *layerLogger) Debugf(format string, args ...interface{}) { l.watch(format, args...) }
func (l *layerLogger) Info(msg string)                           {}
func (l *layerLogger) Infof(format string, args ...interface{})  {}
func (l *layerLogger) Warn(msg string)                           { logf("%s: %s", l.scope, msg) }
func (l *layerLogger) Warnf(format string, args ...interface{}) {
	l.watch(format, args...)
	logf("%s: %s", l.scope, fmt.Sprintf(format, args...))
}
func (l *layerLogger) Error(msg string) { logf("%s: %s", l.scope, msg) }
func (l *layerLogger) Errorf(format string, args ...interface{}) {
	logf("%s: %s", l.scope, fmt.Sprintf(format, args...))
}

// dtlsClosed reports the end of the DTLS connection once: by the remote's close_notify, or
// by our own SCTP association closing it.
func (s *session) dtlsClosed(closeNotify bool) {
	s.mu.Lock()
	reported := s.dtlsEnded
	s.dtlsEnded = true
	s.mu.Unlock()
	if !reported {
		s.emitFor(map[string]interface{}{"event": "transport", "layer": "dtls", "state": "closed", "close_notify": closeNotify})
	}
}
