#!/usr/bin/env python3
"""What the processors ran while each late reaction of `bench/run.sh modes` was on its way.

Usage: sched_beside_samples.py SAMPLES SCRIPT [LIMIT_MS]
  SAMPLES  the bench's samples (PIXELPRESS_BENCH_SAMPLES: case, change, arrival; ns on
           CLOCK_MONOTONIC)
  SCRIPT   `perf script -F comm,tid,cpu,time,event,trace --ns` of a
           `perf sched record -k CLOCK_MONOTONIC -a` taken over the same run

For every reaction over LIMIT_MS (1 ms unless told) of the modes that react at once (tap and
"Down"), the longest wait of a woken task on the key's way (the program, the X server, the
receiving bench): from its wake-up (or from being taken off a processor while runnable) to
its running. The wait is put down to
  - "an idle processor": the processor it was woken onto ran nothing meanwhile, so the guest
    had nothing to wait for; the virtual processor itself was not running (the host's doing),
  - "behind T": other tasks ran on that processor meanwhile (T: those that ran the longest),
  - "no wait over 0.5 ms": no woken task waited long; the time went elsewhere (the program's
    trace in the bench's own output says where).
Then a count of each, by mode, and the timeline of the first late reaction of each kind.
Last, for every tap and "Down" reaction: whether the program, woken with the change, and the
receiver, woken with the key, ran on the X server's processor or on the other one, and how
long each took to run.
"""
import bisect
import collections
import re
import sys

WATCHED = {"Xvfb", "pixelpress", "pixelpress_benc"}  # comm is cut at 15 characters
LINE = re.compile(r"^\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+(\d+)\.(\d+):\s+sched:(\S+):\s*(.*)$")
SWITCH = re.compile(r"prev_comm=(.*?) prev_pid=(\d+).*prev_state=(\S+) ==> next_comm=(.*?) next_pid=(\d+)")
WAKING = re.compile(r"comm=(.*?) pid=(\d+)")


def read_samples(path):
    samples = []
    for line in open(path):
        case, changed, arrived = line.rstrip("\n").split("\t")
        samples.append((case, int(changed), int(arrived)))
    return samples


def read_schedule(path):
    """Each woken watched task's wait (woken, ran, comm, cpu, waker, waker's cpu), what ran
    on each processor (start, end, comm), and a short timeline of events."""
    waits, events = [], []
    pending = {}
    current = {}
    ran = collections.defaultdict(list)
    for line in open(path):
        m = LINE.match(line)
        if not m:
            continue
        comm, _tid, cpu, sec, frac, event, rest = m.groups()
        ns = int(sec) * 1_000_000_000 + int(frac.ljust(9, "0")[:9])
        cpu = int(cpu)
        if event == "sched_waking":
            w = WAKING.search(rest)
            if w and w.group(1) in WATCHED:
                pending.setdefault(w.group(2), (ns, w.group(1), comm, cpu))
                events.append((ns, cpu, f"{comm} wakes {w.group(1)}"))
        elif event == "sched_switch":
            s = SWITCH.search(rest)
            if not s:
                continue
            prev, state, nxt, next_pid = s.group(1), s.group(3), s.group(4), s.group(5)
            if cpu in current and not current[cpu][0].startswith("swapper"):
                ran[cpu].append((current[cpu][1], ns, current[cpu][0]))
            current[cpu] = (nxt, ns)
            events.append((ns, cpu, f"{prev} ({state}) -> {nxt}"))
            # A watched task taken off the processor while runnable waits as a woken one does.
            if prev in WATCHED and state.startswith("R"):
                pending.setdefault(s.group(2), (ns, prev, prev, cpu))
            if next_pid in pending:
                woken, who, waker, waker_cpu = pending.pop(next_pid)
                waits.append((woken, ns, who, cpu, waker, waker_cpu))
    waits.sort()
    events.sort()
    return waits, ran, events


def others_on(ran, starts, cpu, a, b):
    """What ran on processor `cpu` between a and b, in ns by task."""
    out = collections.Counter()
    runs = ran.get(cpu, [])
    i = max(0, bisect.bisect_left(starts.get(cpu, []), a) - 1)
    while i < len(runs) and runs[i][0] < b:
        start, end, comm = runs[i]
        overlap = min(end, b) - max(start, a)
        if overlap > 0:
            out[comm] += overlap
        i += 1
    return out


def main():
    samples = read_samples(sys.argv[1])
    waits, ran, events = read_schedule(sys.argv[2])
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    wait_times = [w[0] for w in waits]
    event_times = [e[0] for e in events]
    starts = {cpu: [r[0] for r in runs] for cpu, runs in ran.items()}
    by_mode = collections.defaultdict(collections.Counter)
    shown = set()
    timelines = []
    reacting = [s for s in samples if "beside" not in s[0]]
    for case, changed, arrived in reacting:
        ms = (arrived - changed) / 1e6
        if ms <= limit:
            continue
        # The waits that end after the change and begin before the key arrived.
        i = bisect.bisect_left(wait_times, changed - 10_000_000)
        j = bisect.bisect_right(wait_times, arrived)
        during = [w for w in waits[i:j] if w[1] >= changed]
        longest = max(during, key=lambda w: min(w[1], arrived) - max(w[0], changed), default=None)
        detail = ""
        waited = 0 if longest is None else min(longest[1], arrived) - max(longest[0], changed)
        if waited < 500_000:
            kind = "no wait over 0.5 ms"
        else:
            others = others_on(ran, starts, longest[3], max(longest[0], changed),
                               min(longest[1], arrived))
            busy = sum(others.values())
            kind = ("an idle processor" if busy < waited / 10
                    else "behind " + ", ".join(c for c, _ in others.most_common(2)))
            detail = (f"{longest[2]} waited {waited / 1e6:.2f} ms on processor {longest[3]}, "
                      f"others ran {busy / 1e6:.2f} ms there")
        mode = case.split(", ", 1)[1]
        by_mode[mode][kind] += 1
        if kind not in shown:
            shown.add(kind)
            lines = [f"{mode}: {ms:.2f} ms; {kind}" + (f" ({detail})" if detail else "")]
            a = bisect.bisect_left(event_times, changed - 300_000)
            b = bisect.bisect_right(event_times, arrived + 50_000)
            for ns, cpu, text in events[a:b]:
                lines.append(f"  {(ns - changed) / 1e6:+8.3f} ms  cpu{cpu}  {text}")
            timelines.append("\n".join(lines))
    total = collections.Counter()
    print(f"Reactions over {limit} ms of tap and \"Down\", by the longest wait on the key's way:")
    for mode in sorted(by_mode):
        total.update(by_mode[mode])
        counts = ", ".join(f"{k} {v}" for k, v in by_mode[mode].most_common())
        print(f"  {mode}: {counts}")
    print("  all: " + ", ".join(f"{k} {v}" for k, v in total.most_common()))
    print(f"  of {len(reacting)} reactions")
    for t in timelines:
        print("\n" + t)
    print()
    print_delivery(reacting, waits, wait_times)


def print_delivery(reacting, waits, wait_times):
    """Where the program ran after the X server woke it with the change (its DAMAGE report),
    and the receiver after the X server woke it with the key: on the X server's own processor
    (once the server sleeps) or on the other one, which may have to be woken itself; how long
    from the wake-up to the running, and the reactions over 1 ms of each."""
    found = collections.defaultdict(list)
    for case, changed, arrived in reacting:
        i = bisect.bisect_left(wait_times, changed - 1_000_000)
        j = bisect.bisect_right(wait_times, arrived)
        by_server = [w for w in waits[i:j] if w[4] == "Xvfb" and w[1] <= arrived + 50_000]
        mode = "tap" if "tap" in case else '"Down"'
        ms = (arrived - changed) / 1e6
        # The program's first wake-up for the change, the receiver's last (for the key).
        program = [w for w in by_server if w[2] == "pixelpress"][:1]
        receiver = [w for w in by_server if w[2] == "pixelpress_benc"][-1:]
        for who, w in (("the program, with the change,", program),
                       ("the receiver, with the key,", receiver)):
            if w:
                where = "its own" if w[0][3] == w[0][5] else "the other"
                found[(who, mode, where)].append(((w[0][1] - w[0][0]) / 1e3, ms))
    print("Woken by the X server on its processor or the other: reactions, microseconds from the")
    print("wake-up to the running (median, p99), and reactions over 1 ms:")
    for (who, mode, where), v in sorted(found.items()):
        us = sorted(x[0] for x in v)
        n = len(us)
        late = sum(1 for x in v if x[1] > 1.0)
        print(f"  {who} {mode}, on {where}: {n}, {us[n // 2]:.0f} / "
              f"{us[min(n - 1, n * 99 // 100)]:.0f} us, {late} over 1 ms")


if __name__ == "__main__":
    main()
