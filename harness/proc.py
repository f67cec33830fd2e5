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
