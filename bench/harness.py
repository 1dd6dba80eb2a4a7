"""What both benchmark scripts share: the build, the data sets, one timed run and interleaved
rounds of many, the checks on outputs, and markdown tables.

bench/compare and bench/windows import it from their own folder; nothing here runs on import.
"""

import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
TOOLS = {
    "mdeout": os.path.join(BUILD, "mdeout"),
    "run_threads": os.path.join(BUILD, "bench", "run_threads"),
    "baseline": os.path.join(BUILD, "bench", "baseline"),
    "generate": os.path.join(BUILD, "bench", "generate"),
    "floor": os.path.join(BUILD, "bench", "floor"),
}
MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def build():
    log("== building the bench preset (Release)")
    targets = ["mdeout", "run_threads", "baseline", "generate", "floor"]
    for command in (["cmake", "--preset", "bench"], ["cmake", "--build", "--preset", "bench", "--target", *targets]):
        done = subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            log(done.stdout)
            raise Failure("the build failed: %s" % " ".join(command))


def build_before(rev):
    """The program at `rev`, side by side with this one: a detached `git worktree` of it in
    build/before-<commit> (made once, kept for the next run), built with its own bench preset.
    Returns its tools (mdeout, and run_threads where that commit has it), the short commit and
    its build directory."""
    done = subprocess.run(["git", "rev-parse", "--short", "%s^{commit}" % rev], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure("--before %s: no such commit here" % rev)
    commit = done.stdout.strip()
    tree = os.path.join(ROOT, "build", "before-%s" % commit)
    if not os.path.exists(os.path.join(tree, "CMakeLists.txt")):
        log("== a worktree of %s in %s" % (commit, os.path.relpath(tree, ROOT)))
        # --force: a worktree of it deleted by hand (rm -r build) is still registered, and is made again.
        done = subprocess.run(["git", "worktree", "add", "--force", "--detach", tree, commit], cwd=ROOT,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            log(done.stdout)
            raise Failure("git worktree add %s %s failed" % (tree, commit))
    log("== building %s (its bench preset)" % commit)
    build_dir = os.path.join(tree, "build", "bench")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8"))

    def run(command):
        return subprocess.run(command, cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    done = run(["cmake", "--preset", "bench"])
    if done.returncode == 0:
        # A commit from before run_threads gives the shipped program alone.
        for targets in (["mdeout", "run_threads"], ["mdeout"]):
            done = run(["cmake", "--build", "--preset", "bench", "--target", *targets])
            if done.returncode == 0:
                tools = {t: os.path.join(build_dir, t if t == "mdeout" else os.path.join("bench", t)) for t in targets}
                return tools, commit, build_dir
    log(done.stdout)
    raise Failure("the build of %s failed" % commit)


def read_once(paths):
    """Reads every file once, so that the timed runs find it in the page cache."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(16 * MIB):
                pass


def generate(set_name, directory, scale=None, records=None):
    os.makedirs(directory, exist_ok=True)
    command = [TOOLS["generate"], "--set", set_name, "--out", os.path.join(directory, "tolvane.in")]
    if records is not None:
        command += ["--records", str(records)]
    else:
        command += ["--scale", str(scale)]
    start = time.perf_counter()
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    info = json.loads(out)
    info["generate_s"] = time.perf_counter() - start
    info["dir"] = directory
    return info


def parse_only_copy(info, directory):
    """The same records with tar = n + 1, which no word can reach: mdeout parses all, tallies none."""
    os.makedirs(directory, exist_ok=True)
    source = os.path.join(info["dir"], "tolvane.in")
    target = os.path.join(directory, "tolvane.in")
    with open(source, "rb") as src, open(target, "wb") as dst:
        head = src.readline()
        n = int(head.split()[0])
        dst.write(b"%d %d\n" % (n, n + 1))
        dst.flush()  # the copy below writes at the descriptor's position
        copy_range(src, dst, len(head), os.fstat(src.fileno()).st_size - len(head))
    return directory


def copy_range(src, dst, offset, length):
    """Appends src's bytes [offset, offset + length) to dst, inside the kernel."""
    while length > 0:
        done = os.copy_file_range(src.fileno(), dst.fileno(), length, offset)
        if done == 0:
            break
        offset += done
        length -= done


def split_into_pieces(info, directory, pieces):
    """The set cut into `pieces` inputs of about equal size, each a valid input of its own: the cuts
    fall after a line feed (the generator writes one record a line), and each piece gets its own
    head with n its own record count and the set's tar. Returns the pieces' directories."""
    source = os.path.join(info["dir"], "tolvane.in")
    size = os.path.getsize(source)
    dirs = []
    with open(source, "rb") as src:
        head = src.readline()
        tar = int(head.split()[1])
        start = len(head)
        for k in range(pieces):
            end = size
            if k + 1 < pieces:
                end = max(start, len(head) + (size - len(head)) * (k + 1) // pieces)
                src.seek(end - 1)
                src.readline()  # on to the end of the record the cut falls in, if not just after one
                end = min(src.tell(), size)
            records = 0
            src.seek(start)
            left = end - start
            while left > 0:
                chunk = src.read(min(left, 16 * MIB))
                records += chunk.count(b"\n")
                left -= len(chunk)
            if end == size and end > start:
                src.seek(end - 1)
                records += src.read(1) != b"\n"  # the last record, without a line feed
            piece = os.path.join(directory, "%d" % k)
            os.makedirs(piece, exist_ok=True)
            with open(os.path.join(piece, "tolvane.in"), "wb") as dst:
                dst.write(b"%d %d\n" % (records, tar))
                dst.flush()  # the copy below writes at the descriptor's position
                copy_range(src, dst, start, end - start)
            dirs.append(piece)
            start = end
    return dirs


def usable_cpus():
    """The CPUs this process may run on, as the shipped program counts them (its affinity mask)."""
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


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


PERF_EVENTS = ["syscalls:sys_enter_sched_yield", "syscalls:sys_enter_futex", "syscalls:sys_enter_mprotect",
               "syscalls:sys_enter_munmap", "syscalls:sys_enter_madvise", "syscalls:sys_enter_mremap",
               "page-faults"]
# TLB shootdowns the run's own threads take: a flush because another thread of the process changed
# the page tables (dropped pages: munmap, madvise, mprotect), reason 1 (TLB_REMOTE_SHOOTDOWN).
SHOOTDOWN_EVENT = ["-e", "tlb:tlb_flush", "--filter", "reason == 1"]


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
    counts_path = os.path.join(cwd, ".perf")
    res = run_once(["perf", "stat", "-x,", "-o", counts_path, "-e", ",".join(PERF_EVENTS), *SHOOTDOWN_EVENT, "--",
                    *command], cwd)
    counts = {"shootdowns": None}
    with open(counts_path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) < 3 or fields[2] not in PERF_EVENTS + ["tlb:tlb_flush"]:
                continue
            name = "shootdowns" if fields[2] == "tlb:tlb_flush" else fields[2].replace("syscalls:sys_enter_", "")
            counts[name] = int(fields[0]) if fields[0].isdigit() else None
    return counts, res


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


# The runs of run_together: one fork of this small shell for each directory, so that the children
# exec side by side instead of one after another behind Python's spawns (each spawn waits for its
# child's exec). The statuses come after: `wait` on a child that has already ended still gives its
# status. The directories come one a line in $DIRS, the command as the arguments.
TOGETHER = """IFS='
'
pids=
for d in $DIRS; do (cd "$d" && exec "$@" 2>.stderr) & pids="$pids
$!"; done
status=0
for p in $pids; do wait "$p" || status=$?; done
exit $status
"""


def run_together(command, dirs):
    """Runs `command` in every directory of `dirs` at once, as separate processes that share
    nothing, and waits for all: the wall time from the first start to the last end, the last
    failing exit status (0 if none) and every stderr. Their outputs stay in their directories."""
    env = dict(os.environ, DIRS="\n".join(dirs))
    start = time.perf_counter()
    done = subprocess.run(["sh", "-c", TOGETHER, "sh", *command], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    stderr = b""
    for d in dirs:
        with open(os.path.join(d, ".stderr"), "rb") as f:
            stderr += f.read()
    return {"wall": wall, "status": done.returncode, "stderr": stderr, "output": None}


class Failure(Exception):
    pass


def check_run(label, result, expected_output):
    if result["status"] != 0 or result["stderr"]:
        raise Failure("%s: exit %d, stderr %r" % (label, result["status"], result["stderr"][:200]))
    if expected_output is not None and result["output"] != expected_output:
        raise Failure("%s: output %r differs from the baseline's %r" % (label, result["output"], expected_output))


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


def budget_single(info):
    return 16 * MIB + 6 * info["needed_pairs"]


def budget_parallel(info, threads):
    return 16 * MIB * threads + 8 * info["needed_pairs"]


def expected_output_of(info):
    """The report of a one-thread run, for runs without the baseline."""
    res = run_once([TOOLS["run_threads"], "1"], info["dir"])
    check_run("mdeout (1 thread) on set %s" % info["set"], res, None)
    return res["output"]


def shipped_workers(nproc):
    """The shipped program runs one worker per CPU it may use; nproc counts the affinity mask."""
    return nproc


def workers_on(cores, nproc):
    return shipped_workers(nproc) if cores == nproc else cores



def cgroup_with_quota(cpus):
    """A child cgroup whose CPU quota is `cpus` CPUs, and the command prefix that runs a program in
    it; None where cgroups cannot be written (not root, or no cpu controller)."""
    period = 100000
    name = "mdeout-bench-%d" % os.getpid()
    v1 = "/sys/fs/cgroup/cpu"
    v2 = "/sys/fs/cgroup"
    try:
        if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
            path = os.path.join(v1, name)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "cpu.cfs_period_us"), "w") as f:
                f.write(str(period))
            with open(os.path.join(path, "cpu.cfs_quota_us"), "w") as f:
                f.write(str(period * cpus))
            tasks = os.path.join(path, "tasks")
        elif os.path.exists(os.path.join(v2, "cgroup.controllers")):
            path = os.path.join(v2, name)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "cpu.max"), "w") as f:
                f.write("%d %d" % (period * cpus, period))
            tasks = os.path.join(path, "cgroup.procs")
        else:
            return None
    except OSError:
        return None
    return path, ["sh", "-c", 'echo $$ > "$0" && exec "$@"', tasks]

