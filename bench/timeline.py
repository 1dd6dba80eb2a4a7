"""The threads' start and end, from the threaded run's own trace (run_threads_timeline, a build of
run_threads with src/run/threads/timeline.hpp compiled in; the program never has it): on every
core, per set, the medians and the largest of each span over the rounds. `--read map|pread`
picks the road as run_threads' MDEOUT_READ does."""

from harness import TOOLS, Failure, agreeing_outputs, log, measure, read_once, shipped_workers, table

# The spans of the trace's line, in its order, with the column each gets.
SPANS = [("run_to_first_start_us", "threads made: run start to first thread"),
         ("first_start_to_last_start_us", "first to last thread working"),
         ("first_start_to_last_first_block_us", "first thread to last thread's first block"),
         ("last_parsed_to_joined_us", "last block parsed to threads joined"),
         ("last_parsed_to_report_us", "last block parsed to report written")]


def trace_of(result):
    """The fields of the one "timeline:" line of a run's standard error."""
    for line in result["stderr"].decode(errors="replace").splitlines():
        if line.startswith("timeline: "):
            words = line.split()[1:]
            return {k: float(v) for k, v in zip(words[0::2], words[1::2])}
    raise Failure("run_threads_timeline printed no timeline: %r" % result["stderr"][:200])


def timeline(args, infos, nproc):
    workers = str(shipped_workers(nproc))
    env = ["env", "MDEOUT_READ=%s" % args.read] if args.read else []
    rows = []
    for info in infos:
        log("== the threads' timeline on set %s" % info["set"])
        read_once([info["path"]])
        agree = agreeing_outputs("between runs")
        check = agree("run_threads_timeline on set %s" % info["set"])
        kept = {}
        job = {"name": "t", "command": env + [TOOLS["run_threads_timeline"], workers], "cwd": info["dir"],
               "check": lambda res: check(dict(res, stderr=b""))}
        measure([job], args.rounds, kept=kept)
        traces = [trace_of(res) for res in kept["t"]]
        row = [info["set"], "%d" % traces[0]["threads"]]
        for key, _ in SPANS:
            values = sorted(t[key] for t in traces)
            row.append("%.0f (max %.0f)" % (values[len(values) // 2], values[-1]))
        rows.append(row)
    return table(["set", "threads"] + ["%s, us" % label for _, label in SPANS], rows)
