"""What the benchmark scripts share: the build of this tree and of a revision, the data sets, one
timed run and interleaved rounds of many, the checks that outputs agree, perf stat's counts,
markdown tables, and the frame of a run (its options, its data directory, its busy loops).

bench/compare, bench/windows and bench/read_roads import it from their own folder; nothing here
runs on import.
"""

import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
TOOLS = {
    "mdeout": os.path.join(BUILD, "mdeout"),
    "run_threads": os.path.join(BUILD, "bench", "run_threads"),
    "run_threads_timeline": os.path.join(BUILD, "bench", "run_threads_timeline"),
    "baseline": os.path.join(BUILD, "bench", "baseline"),
    "generate": os.path.join(BUILD, "bench", "generate"),
    "floor": os.path.join(BUILD, "bench", "floor"),
}
MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"


class Failure(Exception):
    pass


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# The frame of a run.

def add_common_options(p):
    """The options every script that times the sets takes, with one meaning in all of them."""
    p.add_argument("--scale", type=float, default=1.0, help="size of every set (1: 10M records, 50M for C)")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds after one warm-up")
    p.add_argument("--sets", default="ABCDE")
    p.add_argument("--loaded", action="store_true",
                   help="one busy loop on every CPU, at the same priority, for the whole run")
    p.add_argument("--tmpdir", default=None, help="where the temporary data directory goes")
    p.add_argument("--no-build", action="store_true", help="use the programs already built")


def failing_cleanly(work):
    """work()'s exit status, or 1 with one line on standard error where it raises a Failure."""
    try:
        return work()
    except Failure as e:
        log("FAILED: %s" % e)
        return 1


def in_data_directory(args, measure, around=()):
    """The frame of a run: a temporary data directory, removed at the end whatever happens; the
    busy loops of --loaded (and the contexts of `around`, entered first) for as long as
    measure(data) runs. measure returns the report as a function, printed once the loops have
    stopped. Returns the exit status."""
    args.load_at_start = os.getloadavg()[0]
    data = tempfile.mkdtemp(prefix="mdeout-bench-", dir=args.tmpdir)
    log("== data in %s" % data)

    def work():
        with contextlib.ExitStack() as stack:
            for context in around:
                stack.enter_context(context)
            stack.enter_context(busy_loops(usable_cpus() if args.loaded else []))
            report = measure(data)
        print(report())
        return 0

    try:
        return failing_cleanly(work)
    finally:
        shutil.rmtree(data, ignore_errors=True)


def nproc():
    """The CPUs the shipped program may use, as `nproc` counts them (its affinity mask)."""
    try:
        return int(subprocess.run(["nproc"], stdout=subprocess.PIPE, text=True, check=True).stdout)
    except (OSError, ValueError, subprocess.CalledProcessError):
        return os.cpu_count() or 1


def usable_cpus():
    """The CPUs this process may run on, as the shipped program counts them (its affinity mask)."""
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


def shipped_workers(cpus):
    """The shipped program runs one worker per CPU it may use; `cpus` counts the affinity mask."""
    return cpus


class busy_loops:
    """One busy loop per CPU, each pinned to its CPU, at the benchmark's own priority, for as long as
    the block runs: a machine whose every core another tenant wants."""

    def __init__(self, cpus):
        self.cpus = cpus
        self.children = []

    def __enter__(self):
        for cpu in self.cpus:
            self.children.append(subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"],
                                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        return self

    def __exit__(self, *exc):
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


# Builds.

def run_logged(command, cwd=ROOT, env=None):
    """Runs a build step with its output captured; the finished process."""
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)


def run_quiet(command, cwd=ROOT, env=None):
    """A build step that must succeed: its output is shown only where it fails."""
    done = run_logged(command, cwd, env)
    if done.returncode != 0:
        log(done.stdout)
        raise Failure("failed: %s" % " ".join(command))


def build():
    log("== building the bench preset (Release)")
    run_quiet(["cmake", "--preset", "bench"])
    run_quiet(["cmake", "--build", "--preset", "bench", "--target", "mdeout", "run_threads", "run_threads_timeline",
               "baseline", "generate", "floor"])


def revision_tree(rev):
    """The tree at `rev`: a detached `git worktree` of it in build/before-<commit>, made once and
    kept for the next run. Returns the short commit and the tree's path."""
    done = subprocess.run(["git", "rev-parse", "--short", "%s^{commit}" % rev], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure("--before %s: no such commit here" % rev)
    commit = done.stdout.strip()
    tree = os.path.join(ROOT, "build", "before-%s" % commit)
    if not os.path.exists(os.path.join(tree, "CMakeLists.txt")):
        log("== a worktree of %s in %s" % (commit, os.path.relpath(tree, ROOT)))
        # --force: a worktree of it deleted by hand (rm -r build) is still registered, and is made again.
        run_quiet(["git", "worktree", "add", "--force", "--detach", tree, commit])
    return commit, tree


def build_before(rev):
    """The program at `rev`, side by side with this one, built with its own bench preset in its
    worktree (revision_tree). Returns its tools (mdeout, and run_threads where that commit has
    it), the short commit and its build directory."""
    commit, tree = revision_tree(rev)
    log("== building %s (its bench preset)" % commit)
    build_dir = os.path.join(tree, "build", "bench")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8"))
    done = run_logged(["cmake", "--preset", "bench"], tree, env)
    if done.returncode == 0:
        # A commit from before run_threads gives the shipped program alone.
        for targets in (["mdeout", "run_threads"], ["mdeout"]):
            done = run_logged(["cmake", "--build", "--preset", "bench", "--target", *targets], tree, env)
            if done.returncode == 0:
                tools = {t: os.path.join(build_dir, t if t == "mdeout" else os.path.join("bench", t)) for t in targets}
                return tools, commit, build_dir
    log(done.stdout)
    raise Failure("the build of %s failed" % commit)


# The data sets.

def generate(set_name, directory, scale=None, records=None, reuse=False):
    """One seeded set from bench/generate in `directory`: its facts (records, bytes, tar, pairs),
    with the directory, the file's path and the seconds it took. With `reuse`, a set left there by an earlier call
    is taken as it is (its facts are kept beside it)."""
    facts = os.path.join(directory, "set.json")
    if reuse and os.path.exists(facts) and os.path.exists(os.path.join(directory, "tolvane.in")):
        with open(facts) as f:
            return dict(json.load(f), dir=directory, path=os.path.join(directory, "tolvane.in"), generate_s=0.0)
    os.makedirs(directory, exist_ok=True)
    command = [TOOLS["generate"], "--set", set_name, "--out", os.path.join(directory, "tolvane.in")]
    if records is not None:
        command += ["--records", str(records)]
    else:
        command += ["--scale", str(scale)]
    start = time.perf_counter()
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    info = json.loads(out)
    if reuse:
        with open(facts, "w") as f:
            f.write(out)
    info["generate_s"] = time.perf_counter() - start
    info["dir"] = directory
    info["path"] = os.path.join(directory, "tolvane.in")
    return info


def read_once(paths):
    """Reads every file once, so that the timed runs find it in the page cache."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(16 * MIB):
                pass


# Runs.

def run_once(command, cwd, stdout_null=True):
    """Wall time (s), peak RSS (KiB), CPU time (s), context switches, exit status, stderr and the
    output file of one run.

    Peak RSS and the context switches come from GNU time, which reports its child's alone: a
    child forked straight from Python would count Python's own resident pages, since the kernel
    carries the high-water mark across exec. CPU time comes from wait4 on GNU time, to the
    microsecond (GNU time prints hundredths); its own share is a few hundred microseconds.
    """
    err_path = os.path.join(cwd, ".stderr")
    usage_path = os.path.join(cwd, ".rss")
    out_path = os.path.join(cwd, "tolvane.out")
    if os.path.exists(out_path):
        os.unlink(out_path)
    with open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen([GNU_TIME, "-f", "%w %c %M", "-o", usage_path, *command], cwd=cwd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL if stdout_null else None,
                                 stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)  # reaped here: Popen must not wait again
    with open(err_path, "rb") as err:
        stderr = err.read()
    with open(usage_path) as f:
        # The last line: "Command exited with non-zero status N" may come first.
        voluntary, involuntary, rss_kib = (int(x) for x in f.read().strip().split("\n")[-1].split())
    output = None
    if os.path.exists(out_path):
        with open(out_path, "rb") as f:
            output = f.read()
    return {"wall": wall, "rss_kib": rss_kib, "cpu": usage.ru_utime + usage.ru_stime, "voluntary": voluntary,
            "involuntary": involuntary, "status": child.returncode, "stderr": stderr, "output": output}


def measure(jobs, rounds, warmup=1, kept=None):
    """Runs the jobs interleaved: warm-up rounds, then `rounds` rounds; a job may ask for fewer rounds.

    Each job: dict(name, command, cwd, rounds (optional), check (callable on a result)), or
    dict(name, run (callable giving a result), ...) for a run that is more than one command.
    With `kept`, a dict, every measured result is appended to kept[name].
    """
    times = {j["name"]: [] for j in jobs}
    rss = {}  # only runs under GNU time have a peak RSS
    for r in range(warmup + rounds):
        measured = r - warmup
        for j in jobs:
            wanted = j.get("rounds", rounds)
            if measured < 0 and not j.get("warm", True):
                continue
            if measured >= wanted:
                continue
            res = j["run"]() if "run" in j else run_once(j["command"], j["cwd"])
            j["check"](res)
            if measured >= 0:
                times[j["name"]].append(res["wall"])
                if "rss_kib" in res:
                    rss.setdefault(j["name"], []).append(res["rss_kib"])
                if kept is not None:
                    kept.setdefault(j["name"], []).append(res)
        log("   round %d/%d done" % (r + 1, warmup + rounds) if measured >= 0 else "   warm-up done")
    return times, rss


def medians(times):
    """The median of every job's times, by job."""
    return {k: statistics.median(v) for k, v in times.items()}


# The checks on outputs.

def check_run(label, result, expected_output, quiet=True):
    """A run must exit 0, and (with `quiet`) print nothing on stderr; with `expected_output`, its
    output must be that."""
    if result["status"] != 0 or (quiet and result["stderr"]):
        raise Failure("%s: exit %d, stderr %r" % (label, result["status"], result["stderr"][:200]))
    if expected_output is not None and result["output"] != expected_output:
        raise Failure("%s: output %r, expected %r" % (label, result["output"], expected_output))


def no_check(result):
    """For runs whose output is no report (cat, wc -l): nothing to check."""


class agreeing_outputs:
    """Checks for runs that must all give one output, byte for byte: the reference's once one is
    known (`expect`), and until then the first run's. Where the reference is to come from a run
    that may come later (the baseline, which skips the warm-up), `reference` is that run's check,
    and the outputs seen before it are compared when it comes."""

    def __init__(self, between, expected=None):
        self.between = between
        self.expected = expected
        self.waiting_for_reference = False
        self.reference_label = None
        self.pending = []

    def expect(self, output):
        self.expected = output

    def __call__(self, label):
        def check(res):
            check_run(label, res, None)
            if self.waiting_for_reference:
                self.pending.append((label, res["output"]))
                return
            if self.expected is None:
                self.expected = res["output"]
            if res["output"] != self.expected:
                raise Failure("%s: output differs %s" % (label, self.between))
        return check

    def reference(self, label):
        """The check of the run whose output is the reference: it may print on stderr (the
        baseline is no program of ours) but must exit 0 and give one output every time."""
        self.waiting_for_reference = self.expected is None
        self.reference_label = label

        def check(res):
            check_run(label, res, None, quiet=False)
            if self.expected is not None and res["output"] != self.expected:
                raise Failure("%s gave two different outputs" % label)
            self.expected = res["output"]
            self.waiting_for_reference = False
            for other, out in self.pending:
                if out != res["output"]:
                    raise Failure("%s: output %r differs from the %s's %r" % (other, out, label, res["output"]))
            self.pending = []
        return check

    def finish(self):
        if self.pending or self.waiting_for_reference:
            raise Failure("%s never ran" % self.reference_label)


def expected_output_of(info):
    """The report of a one-thread run, for runs without the baseline."""
    res = run_once([TOOLS["run_threads"], "1"], info["dir"])
    check_run("mdeout (1 thread) on set %s" % info["set"], res, None)
    return res["output"]


# perf stat.

def perf_stat(command, cwd, events, extra=(), timed=True):
    """`command` once under `perf stat` (every thread): the events by name as perf prints them, a
    number or None where perf could not count it, and the run's result (run_once, or with
    `timed` off the bare exit status)."""
    counts_path = os.path.join(cwd, ".perf")
    under = ["perf", "stat", "-x,", "-o", counts_path, "-e", ",".join(events), *extra, "--", *command]
    if timed:
        res = run_once(under, cwd)
    else:
        res = subprocess.run(under, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode
    counts = {}
    with open(counts_path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) < 3 or line.startswith("#") or not fields[2]:
                continue
            try:
                counts[fields[2]] = float(fields[0])
            except ValueError:
                counts[fields[2]] = None  # <not counted>, <not supported>
    return counts, res


# Tables.

def fmt_s(x):
    return "%.3f" % x if x < 10 else "%.1f" % x


def fmt_mib(kib):
    return "%.1f" % (kib / 1024)


def fmt_ratio(x):
    return "%.0f" % x if x >= 100 else "%.1f" % x if x >= 10 else "%.2f" % x


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)

