package main

// The level and pitch of what this peer hears, measured as the Chromium peer does (page.js):
// RMS, peak, and the frequency of the strongest spectral peak between 20 Hz and 20 kHz
// (Hann window, zero padding, a parabola through the log magnitudes around the peak).

import "math"

const silenceRMS = 1e-4

type analysis struct {
	RMS     float64 `json:"rms"`
	Peak    float64 `json:"peak"`
	FreqHz  float64 `json:"freq_hz"`
	Samples int     `json:"samples"`
}

func analyse(x []float32) analysis {
	var sum, peak float64
	for _, v := range x {
		f := float64(v)
		sum += f * f
		peak = math.Max(peak, math.Abs(f))
	}
	a := analysis{Peak: peak, Samples: len(x)}
	if len(x) == 0 {
		return a
	}
	a.RMS = math.Sqrt(sum / float64(len(x)))
	if a.RMS >= silenceRMS {
		a.FreqHz = dominantHz(x)
	}
	return a
}

// fft is an in-place radix-2 transform of (re, im); the length is a power of two.
func fft(re, im []float64) {
	n := len(re)
	for i, j := 1, 0; i < n; i++ {
		bit := n >> 1
		for ; j&bit != 0; bit >>= 1 {
			j ^= bit
		}
		j ^= bit
		if i < j {
			re[i], re[j] = re[j], re[i]
			im[i], im[j] = im[j], im[i]
		}
	}
	for length := 2; length <= n; length <<= 1 {
		step := -2 * math.Pi / float64(length)
		for i := 0; i < n; i += length {
			for k := 0; k < length/2; k++ {
				wr, wi := math.Cos(step*float64(k)), math.Sin(step*float64(k))
				a, b := i+k, i+k+length/2
				tr := re[b]*wr - im[b]*wi
				ti := re[b]*wi + im[b]*wr
				re[b], im[b] = re[a]-tr, im[a]-ti
				re[a] += tr
				im[a] += ti
			}
		}
	}
}

func dominantHz(x []float32) float64 {
	n := 1
	for n < len(x) {
		n <<= 1
	}
	re := make([]float64, n)
	im := make([]float64, n)
	for i, v := range x {
		re[i] = float64(v) * (0.5 - 0.5*math.Cos(2*math.Pi*float64(i)/float64(len(x)-1)))
	}
	fft(re, im)
	binHz := float64(sampleRate) / float64(n)
	mag := func(k int) float64 { return math.Hypot(re[k], im[k]) + 1e-30 }
	best := int(math.Max(1, math.Ceil(20/binHz)))
	top := int(math.Min(float64(n/2-1), math.Floor(20000/binHz)))
	for k := best + 1; k <= top; k++ {
		if mag(k) > mag(best) {
			best = k
		}
	}
	l, c, r := math.Log(mag(best-1)), math.Log(mag(best)), math.Log(mag(best+1))
	offset := 0.0
	if d := l - 2*c + r; d != 0 {
		offset = 0.5 * (l - r) / d
	}
	return (float64(best) + offset) * binHz
}
