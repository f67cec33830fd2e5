"""Benchmark of sayline against a private audio server. Prints its figures;
never fails on one.

    VOICELINES_BIN=build python3 bench/sayline_bench.py [--trials N] [--idle-seconds S]

Figures: time from writing a text to the first audible sample at the sink, for
sayline and, side by side, for the espeak-ng command speaking the same text
into the same server; time from writing a stop to silence at the sink; time to
"ready"; CPU of an idle sayline; its peak memory.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from pulse import pulse_server  # noqa: E402
from say_util import Monitor, Sayline  # noqa: E402

TEXT = "Hello there, this is a test."
LONG_TEXT = ("This sentence is long enough to keep the synthesizer busy for several "
             "seconds, so that there is time to stop it in the middle of a word.")


def ms(values):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    return "p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms  (n=%d)" % (
        statistics.median(values) * 1000, p95 * 1000, values[-1] * 1000, len(values))


def drain_events(say, until="done", timeout=30):
    while say.next_type(timeout) != until:
        pass


def time_to_ready(env, trials):
    times = []
    for _ in range(trials):
        say = Sayline(env)
        at, kind = say.next_event()
        assert kind == "ready"
        times.append(at - say.started_at)
        say.close()
        say.kill()
    return times


def first_sound_sayline(say, monitor, trials):
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        start = time.monotonic()
        say.send({"text": TEXT})
        heard = monitor.wait_sound()
        if heard is not None:
            times.append(heard - start)
        drain_events(say)
    return times


def first_sound_command(env, monitor, trials):
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        start = time.monotonic()
        command = subprocess.Popen(["espeak-ng", TEXT], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        heard = monitor.wait_sound()
        if heard is not None:
            times.append(heard - start)
        command.wait()
    return times


def stop_to_silence(say, monitor, trials):
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        say.send({"text": LONG_TEXT})
        monitor.wait_sound()
        time.sleep(0.4)
        start = time.monotonic()
        say.send({"action": "stop"})
        last_sound = monitor.wait_quiet_from(quiet_s=0.3)
        if last_sound is not None:
            times.append(max(0.0, last_sound - start))
        drain_events(say)
    return times


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=30)
    args = parser.parse_args()

    with pulse_server() as server:
        env = server.env
        monitor = Monitor(env)
        ready = time_to_ready(env, args.trials)

        say = Sayline(env)
        assert say.next_type() == "ready"
        # The first text after start may wait for the null sink to notice a
        # low-latency stream; the figures are for a process that has settled.
        say.send({"text": "Warming up."})
        drain_events(say)

        ours = first_sound_sayline(say, monitor, args.trials)
        theirs = first_sound_command(env, monitor, args.trials)
        stops = stop_to_silence(say, monitor, args.trials)

        monitor.wait_silence()
        before = cpu_seconds(say.process.pid)
        time.sleep(args.idle_seconds)
        idle = (cpu_seconds(say.process.pid) - before) / args.idle_seconds
        peak = peak_memory_kib(say.process.pid)
        say.close()
        stderr = say.stderr()
        say.kill()
        monitor.close()

    print("sayline benchmark, %d trials each" % args.trials)
    print("text to first audible sample")
    print("  sayline          %s" % ms(ours))
    print("  espeak-ng        %s" % ms(theirs))
    if ours and theirs:
        print("  ratio of medians %.2f (goal <= 0.5)" % (
            statistics.median(ours) / statistics.median(theirs)))
    print("stop to silence    %s (goal p95 < 30 ms)" % ms(stops))
    print("start to ready     %s (goal < 50 ms)" % ms(ready))
    print("idle CPU           %.3f %% of one core over %.0f s (goal < 0.5 %%)" % (
        idle * 100, args.idle_seconds))
    print("peak memory        %s KiB (VmHWM)" % peak)
    print("standard error     %d bytes" % len(stderr))


if __name__ == "__main__":
    main()
