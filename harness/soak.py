"""What the soak runs share: memory read from /proc, its growth over time,
and the environment that has a sanitizer build look for leaks."""

import os
import statistics

from harness import proc


def status_kib(pid, field):
    """One kB field of /proc/PID/status; 0 when it has none."""
    return proc.status_kib(pid).get(field, 0)


def leak_check_env():
    """Environment entries that have LeakSanitizer look for leaks at exit in
    an AddressSanitizer build; the caller's own options come last, so they win."""
    return {"ASAN_OPTIONS": ":".join(
        filter(None, ["detect_leaks=1", os.environ.get("ASAN_OPTIONS", "")]))}


def slope_per_minute(samples):
    """Least-squares growth of (seconds, KiB) samples, in KiB per minute."""
    if len(samples) < 2:
        return float("nan")
    mean_t = statistics.mean(t for t, _ in samples)
    mean_m = statistics.mean(m for _, m in samples)
    num = sum((t - mean_t) * (m - mean_m) for t, m in samples)
    den = sum((t - mean_t) ** 2 for t, _ in samples)
    return num / den * 60 if den else float("nan")
