#!/usr/bin/env python3
"""client_faults.py [--python DIR] [--node DIR]: what the client libraries
do against a program that misbehaves, as figures: how long a say() and a
close() take against a program that reads nothing, how much a client's
memory grows while a program writes one endless line, and whether a text
longer than sayline reads is refused.

DIR is a folder that holds a copy of a library (the folder with the
package `voicelines` for Python, the one with index.js for Node.js); by
default the checkout's own. The program is tests/e2e/scripted_program.py.
Each figure is capped, so that a client that hangs or grows without bound
shows as "over" the cap rather than ending the run.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
FAKE = os.path.join(ROOT, "tests", "e2e", "scripted_program.py")
# Each wait is given up after this long.
CAP_SEC = 15
# The endless line: this many bytes, then a line feed and one event.
LINE_BYTES = 400 * 1024 * 1024

PYTHON_CASES = textwrap.dedent('''
    import json, os, resource, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import voicelines
    FAKE, CAP, LINE = sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    figures = {}

    def env(script):
        return dict(os.environ, SCRIPTED_PROGRAM=script)

    def timed(work):
        """Seconds work() took, or None when it had not returned within CAP."""
        done = []
        def run():
            try:
                work()
            except Exception:
                pass
            done.append(time.monotonic())
        start = time.monotonic()
        threading.Thread(target=run, daemon=True).start()
        deadline = start + CAP
        while not done and time.monotonic() < deadline:
            time.sleep(0.01)
        return round(done[0] - start, 3) if done else None

    # One endless line, then an event: memory growth until the event.
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    hear = voicelines.Hearline(FAKE, env=env(
        'line:{"type":"ready"};bytes:%d;line:;line:{"type":"final","text":"after"}' % LINE))
    def after():
        while "after" not in hear.finals:
            time.sleep(0.01)
    figures["python endless line %d MiB: waited (s)" % (LINE >> 20)] = timed(after)
    figures["python endless line: peak memory growth (MiB)"] = round(
        (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
    os.kill(hear.pid, 9)

    # say() of three 1 MB texts, then close(timeout=2) from another thread.
    say = voicelines.Sayline(FAKE, env=env('line:{"type":"ready"};hang'))
    texts = ["word " * 200000] * 3
    figures["python say() x3, 1 MB, reader-less program (s)"] = timed(
        lambda: [say.say(text) for text in texts])
    figures["python close(timeout=2) then (s)"] = timed(lambda: say.close(timeout=2))
    try:
        os.kill(say.pid, 9)
    except OSError:
        pass

    # A text over 64 MiB as a command.
    say = voicelines.Sayline(FAKE, env=env('line:{"type":"ready"};read-to-end'))
    try:
        say.say("x" * (64 * 1024 * 1024 + 1))
        figures["python 64 MiB + 1 text"] = "accepted"
    except ValueError:
        figures["python 64 MiB + 1 text"] = "refused"
    os.kill(say.pid, 9)
    print(json.dumps(figures))
    os._exit(0)
''')

NODE_CASES = textwrap.dedent('''
    const [lib, fake, capText, lineText] = process.argv.slice(1);
    const CAP = Number(capText) * 1000;
    const LINE = Number(lineText);
    const { Hearline, Sayline } = await import(lib + '/index.js');
    const figures = {};
    const env = (script) => ({ ...process.env, SCRIPTED_PROGRAM: script });
    async function timed(work) {
      const start = performance.now();
      let timer;
      const cap = new Promise((resolve) => { timer = setTimeout(() => resolve('cap'), CAP); });
      const outcome = await Promise.race([work().then(() => 'done', () => 'done'), cap]);
      clearTimeout(timer);
      return outcome === 'done' ? Math.round(performance.now() - start) / 1000 : null;
    }
    process.on('unhandledRejection', () => {});

    const say = new Sayline({ program: fake, env: env('line:{"type":"ready"};hang') });
    say.on('error', () => {});
    await say.ready;
    figures['node close({timeout: 2000}), program that never ends (s)'] =
      await timed(() => say.close({ timeout: 2000 }));
    try { process.kill(say.pid, 'SIGKILL'); } catch {}

    const before = process.memoryUsage().rss;
    let peak = before;
    const hear = new Hearline({ program: fake, env: env(
      `line:{"type":"ready"};bytes:${LINE};line:;line:{"type":"final","text":"after"}`) });
    hear.on('error', () => {});
    const watch = setInterval(() => { peak = Math.max(peak, process.memoryUsage().rss); }, 10);
    figures[`node endless line ${LINE >> 20} MiB: waited (s)`] = await timed(
      () => new Promise((resolve) => hear.on('final', (event) => {
        if (event.text === 'after') resolve();
      })));
    clearInterval(watch);
    figures['node endless line: peak memory growth (MiB)'] = Math.round((peak - before) / 1048576);
    try { process.kill(hear.pid, 'SIGKILL'); } catch {}
    console.log(JSON.stringify(figures));
    process.exit(0);
''')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=os.path.join(ROOT, "clients", "python"))
    parser.add_argument("--node", default=os.path.join(ROOT, "clients", "node"))
    options = parser.parse_args()
    figures = {}
    for command in (
            [sys.executable, "-c", PYTHON_CASES, os.path.abspath(options.python), FAKE,
             str(CAP_SEC), str(LINE_BYTES)],
            ["node", "--input-type=module", "-e", NODE_CASES, os.path.abspath(options.node),
             FAKE, str(CAP_SEC), str(LINE_BYTES)]):
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, timeout=20 * CAP_SEC, check=False)
        lines = run.stdout.strip().splitlines()
        figures.update(json.loads(lines[-1]) if lines else {command[0]: "failed"})
    for name, value in figures.items():
        shown = "over %d s: blocked" % CAP_SEC if value is None else value
        print("%-62s %s" % (name, shown))


if __name__ == "__main__":
    main()
