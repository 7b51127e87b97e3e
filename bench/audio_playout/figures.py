#!/usr/bin/env python3
"""Figures of a recorded playout (raw 16-bit mono 48 kHz): the share of 10 ms blocks with sound
between the first and the last sound, the longest gap, and the pitch; and the delay the playout
added, from the library's "audio playout of ssrc" lines in a console log."""
import re
import sys

import numpy as np


def coverage(x, rate=48000):
    block = rate // 100
    n = len(x) // block
    power = (x[: n * block].astype(np.float64).reshape(n, block) ** 2).mean(axis=1)
    loud = power[power > power.max() / 4]
    if not len(loud):
        return 0.0, 0, 0
    threshold = np.median(loud) / 10
    sound = np.nonzero(power >= threshold)[0]
    span = power[sound[0] : sound[-1] + 1] >= threshold
    gap = longest = 0
    for s in span:
        gap = 0 if s else gap + 1
        longest = max(longest, gap)
    return span.mean(), len(span), longest


def pitch(x, rate=48000):
    spectrum = np.abs(np.fft.rfft(x.astype(np.float64) * np.hanning(len(x))))
    k = int(np.argmax(spectrum[1:]) + 1)
    # parabolic interpolation between the bins around the peak
    a, b, c = np.log(spectrum[k - 1 : k + 2] + 1e-9)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(x)


def delays(log_path):
    jitter, device = [], []
    pattern = re.compile(r"audio playout of ssrc \d+: jitter buffer (\d+) ms .* device (-?\d+) ms")
    with open(log_path, errors="replace") as f:
        for line in f:
            m = pattern.search(line)
            if m:
                jitter.append(int(m.group(1)))
                device.append(int(m.group(2)))
    return jitter, device


def main():
    x = np.fromfile(sys.argv[1], dtype="<i2")
    share, blocks, longest = coverage(x)
    print(f"{sys.argv[1]}: {100 * share:.2f} % of {blocks} blocks with sound, longest gap {longest} blocks, "
          f"pitch {pitch(x):.2f} Hz")
    if len(sys.argv) > 2:
        jitter, device = delays(sys.argv[2])
        if jitter:
            added = [j + d for j, d in zip(jitter, device) if d >= 0]
            print(f"  playout delay: jitter buffer {min(jitter)}-{max(jitter)} ms (mean {np.mean(jitter):.0f}), "
                  f"sound server {min(device)}-{max(device)} ms, added in all {np.mean(added):.0f} ms mean, "
                  f"{max(added)} ms most ({len(jitter)} reports)")


if __name__ == "__main__":
    main()
