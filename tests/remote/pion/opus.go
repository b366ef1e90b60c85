package main

// Opus through libopus (the same library the helper uses), for the tone this peer sends
// and the audio it hears.

// #cgo pkg-config: opus
// #include <opus.h>
import "C"

import (
	"fmt"
	"unsafe"
)

const (
	sampleRate   = 48000
	frameSamples = 960  // 20 ms at 48 kHz
	maxFrame     = 5760 // 120 ms, the longest Opus frame
	maxPacket    = 1500
)

type opusEncoder struct{ st *C.OpusEncoder }
type opusDecoder struct{ st *C.OpusDecoder }

func newOpusEncoder() (*opusEncoder, error) {
	var e C.int
	st := C.opus_encoder_create(sampleRate, 1, C.OPUS_APPLICATION_AUDIO, &e)
	if e != C.OPUS_OK {
		return nil, fmt.Errorf("opus_encoder_create: %d", int(e))
	}
	return &opusEncoder{st}, nil
}

func (o *opusEncoder) encode(pcm []int16) ([]byte, error) {
	out := make([]byte, maxPacket)
	n := C.opus_encode(o.st, (*C.opus_int16)(unsafe.Pointer(&pcm[0])), C.int(len(pcm)),
		(*C.uchar)(unsafe.Pointer(&out[0])), C.opus_int32(len(out)))
	if n < 0 {
		return nil, fmt.Errorf("opus_encode: %d", int(n))
	}
	return out[:n], nil
}

func (o *opusEncoder) close() { C.opus_encoder_destroy(o.st) }

func newOpusDecoder() (*opusDecoder, error) {
	var e C.int
	st := C.opus_decoder_create(sampleRate, 1, &e)
	if e != C.OPUS_OK {
		return nil, fmt.Errorf("opus_decoder_create: %d", int(e))
	}
	return &opusDecoder{st}, nil
}

// decode returns the packet's samples as floats in [-1, 1].
func (o *opusDecoder) decode(packet []byte) ([]float32, error) {
	return o.run(packet, maxFrame, 0)
}

// recover returns the 20 ms frame before `next` (which was lost) from the in-band FEC that
// `next` carries; where it carries none, libopus conceals the frame instead.
func (o *opusDecoder) recover(next []byte) ([]float32, error) {
	return o.run(next, frameSamples, 1)
}

// conceal returns 20 ms of loss concealment.
func (o *opusDecoder) conceal() ([]float32, error) {
	return o.run(nil, frameSamples, 0)
}

func (o *opusDecoder) run(packet []byte, samples int, fec int) ([]float32, error) {
	pcm := make([]int16, samples)
	var data *C.uchar
	if len(packet) > 0 {
		data = (*C.uchar)(unsafe.Pointer(&packet[0]))
	}
	n := C.opus_decode(o.st, data, C.opus_int32(len(packet)), (*C.opus_int16)(unsafe.Pointer(&pcm[0])),
		C.int(samples), C.int(fec))
	if n < 0 {
		return nil, fmt.Errorf("opus_decode: %d", int(n))
	}
	out := make([]float32, n)
	for i := range out {
		out[i] = float32(pcm[i]) / 32768
	}
	return out, nil
}

func (o *opusDecoder) close() { C.opus_decoder_destroy(o.st) }

// hasLBRR tells whether an Opus packet carries in-band FEC (LBRR) data for the frame before
// it. Only SILK and hybrid packets can (TOC configurations 0-15), and only the first SILK
// frame is looked at, for packets of one frame or of two equal ones (codes 0 and 1): the
// frame's range-coded data starts with one VAD flag per SILK frame of the Opus frame and
// then the LBRR flag (RFC 6716, 4.2.3), each decoded with probability one half, which the
// range decoder reads as plain bits from the top of the first byte.
func hasLBRR(packet []byte) bool {
	if len(packet) < 2 {
		return false
	}
	toc := packet[0]
	config := int(toc >> 3)
	if config >= 16 || toc&3 > 1 {
		return false
	}
	silkFrames := 1 // 10 and 20 ms (hybrid is always one)
	if config < 12 {
		switch config % 4 {
		case 2:
			silkFrames = 2 // 40 ms
		case 3:
			silkFrames = 3 // 60 ms
		}
	}
	return packet[1]&(0x80>>silkFrames) != 0
}
