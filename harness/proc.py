"""What /proc tells of a running process: its CPU time and its memory."""

import os

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU seconds the process has used."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid):
    """The kB fields of /proc/PID/status, by name."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            value = value.split()
            if len(value) == 2 and value[1] == "kB":
                fields[name] = int(value[0])
    return fields


def children(pid):
    """The children of a process, zombies included."""
    pids = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
            pids += [int(child) for child in listed.read().split()]
    return pids


def with_children(pid):
    """The process and its children: the engines of both programs may run in
    children of their own."""
    return [pid] + children(pid)


def family_cpu_seconds(pid):
    """CPU seconds of the process and its children."""
    total = 0.0
    for each in with_children(pid):
        try:
            total += cpu_seconds(each)
        except OSError:
            pass
    return total


def family_peak_kib(pid):
    """Peak resident memory of the process and of each child, added up."""
    total = 0
    for each in with_children(pid):
        try:
            total += status_kib(each).get("VmHWM", 0)
        except OSError:
            pass
    return total


def voice_processes(pid, role):
    """The children of a process that serve `role` ("--serve-espeak-ng"),
    oldest first: for a sayline that has not cut a text off yet, the one
    speaking, then the one started to take its place (a child cut off while
    it speaks trades places with that one)."""
    found = []
    for child in children(pid):
        try:
            with open("/proc/%d/cmdline" % child, "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
            with open("/proc/%d/stat" % child) as stat:
                started = int(stat.read().rsplit(")", 1)[1].split()[19])
        except OSError:
            continue
        if len(arguments) > 1 and arguments[1] == role.encode():
            found.append((started, child))
    return [child for _, child in sorted(found)]
