"""Counts that hold still where times do not: system calls (sched_yield, futex and the memory
calls), page faults and the TLB shootdowns the run's own threads take, from `perf stat` over
every thread, in untimed runs of the shipped program and the one-thread road."""

import shutil
import statistics
import subprocess

from harness import TOOLS, check_run, log, perf_stat, shipped_workers, table

PERF_EVENTS = ["syscalls:sys_enter_sched_yield", "syscalls:sys_enter_futex", "syscalls:sys_enter_mprotect",
               "syscalls:sys_enter_munmap", "syscalls:sys_enter_madvise", "syscalls:sys_enter_mremap",
               "page-faults"]
# TLB shootdowns the run's own threads take: a flush because another thread of the process changed
# the page tables (dropped pages: munmap, madvise, mprotect), reason 1 (TLB_REMOTE_SHOOTDOWN).
SHOOTDOWN_EVENT = ["-e", "tlb:tlb_flush", "--filter", "reason == 1"]
BLOCK_BYTES = 1 << 18  # the program's input block (default_block_bytes in src/input/input.hpp)


def perf_works():
    """Whether `perf stat` can count the system calls here (Debian: linux-perf, and the tracepoints
    readable: root, or kernel.perf_event_paranoid low enough)."""
    perf = shutil.which("perf")
    if perf is None:
        return False
    done = subprocess.run([perf, "stat", "-x,", "-e", ",".join(PERF_EVENTS), "true"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return done.returncode == 0 and "not supported" not in done.stderr and "<not counted>" not in done.stderr


def perf_counts(command, cwd):
    """The events of PERF_EVENTS in one run of `command`, every thread included, by short name
    (sched_yield, futex, ..., page-faults, and shootdowns: SHOOTDOWN_EVENT, None where the kernel
    has no such tracepoint), with the run's result."""
    found, res = perf_stat(command, cwd, PERF_EVENTS, SHOOTDOWN_EVENT)
    counts = {"shootdowns": found.get("tlb:tlb_flush")}
    for event in PERF_EVENTS:
        if event in found:
            counts[event.replace("syscalls:sys_enter_", "")] = found[event]
    return counts, res


def counts(args, infos):
    """System calls and page faults of the shipped run and the one-thread road, counted by
    `perf stat` (every thread) in runs of their own, untimed: counts hold still where times do
    not. Medians of `--count-rounds` runs; None where perf cannot count here."""
    if args.count_rounds <= 0 or not perf_works():
        return None
    found = {}
    for info in infos:
        log("== counting system calls on set %s" % info["set"])
        runs = {"one": [], "all": []}
        for _ in range(args.count_rounds):
            for road, command in (("one", [TOOLS["run_threads"], "1"]), ("all", [TOOLS["mdeout"]])):
                events, res = perf_counts(command, info["dir"])
                check_run("mdeout (%s) under perf on set %s" % (road, info["set"]), res, None)
                runs[road].append(events)
        found[info["set"]] = {road: {event: None if got[0][event] is None else
                                     statistics.median(r[event] or 0 for r in got) for event in got[0]}
                              for road, got in runs.items()}
    return found


def memory_calls(events):
    return sum(events[k] for k in ("mprotect", "munmap", "madvise", "mremap"))


def blocks(info):
    return -(-info["bytes"] // BLOCK_BYTES)


def counts_table(infos, event_counts, nproc):
    rows = []
    for info in infos:
        counted = event_counts[info["set"]]
        shipped = counted["all"]
        shootdowns = shipped.get("shootdowns")
        rows.append([info["set"], blocks(info), shipped_workers(nproc)]
                    + ["%.0f" % shipped[k] for k in ("sched_yield", "futex", "mprotect", "munmap", "madvise", "mremap")]
                    + ["%.0f" % memory_calls(shipped), "-" if shootdowns is None else "%.0f" % shootdowns,
                       "%.0f" % shipped["page-faults"],
                       "%.0f" % counted["one"]["page-faults"], "%.0f" % memory_calls(counted["one"])])
    return table(["set", "blocks", "threads", "sched_yield", "futex", "mprotect", "munmap", "madvise", "mremap",
                  "memory calls", "shootdowns taken", "page faults", "1t page faults", "1t memory calls"], rows)
