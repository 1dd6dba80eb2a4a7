"""Where one core's time goes: `perf record -e cpu-clock` over runs of the shipped program pinned
to one core (or, with --profile-all, on every core), the samples summed into parse, the kernel's
copy, routing, sets and other by the folder of src/ that defines each symbol."""

import os
import re
import shutil
import subprocess

from harness import TOOLS, Failure, check_run, expected_output_of, generate, log, read_once, run_once, table

# The profile split of one core's time: which share of the samples lies where.
PROFILE_SHARES = ["parse", "kernel copy", "routing", "sets", "other"]
# The kernel's read path: the copy out of the page cache and what leads to it.
KERNEL_READ = re.compile(r"_copy_to_iter|copy_user|rep_movs_alternative|copy_page_to_iter|copy_folio_to_iter|"
                         r"filemap_|generic_file_read|_file_read_iter|vfs_read|pread64|touch_atime|"
                         r"atime_needs_update|rw_verify_area|fsnotify|xas_|folio_mark_accessed|"
                         r"entry_SYSCALL|do_syscall_64|x64_sys_call|syscall_exit|ext4_mpage_readpages|page_cache_")
# The program's own symbols, where the folder that defines them is unknown (a newer layout).
BY_NAME = [("parse", re.compile(r"(^|::)parse(_\w+)?($|<)|reader|item_start|text_end")),
           ("routing", re.compile(r"(^|::)(run_alone|route_\w*)$")),
           ("sets", re.compile(r"sort|merge|insert|bitmap|settle"))]
FOLDER_SHARE = {"parse": "parse", "run": "routing", "sets": "sets"}
# On all cores, what threads cost beyond one thread's work, told apart by symbol: waiting (a
# thread that sleeps, wakes another, spins or waits on a lock), fresh pages zeroed, and TLB
# shootdowns (a thread that changed the page tables waiting for every core to flush).
PROFILE_SHARES_ALL = ["parse", "kernel copy", "routing", "sets", "waiting", "zeroing", "shootdowns", "other"]
WAITING = re.compile(r"finish_task_switch|__schedule|(^|_)schedule|futex|try_to_wake_up|_raw_spin_unlock_irqrestore|"
                     r"spin_pause|pthread_mutex|lll_lock|sleep_while_equal|wake_sleepers|pthread_cond|do_nanosleep")
ZEROING = re.compile(r"clear_page|init_pages_in_batches|post_alloc_hook|clear_huge_page|folio_zero|clear_subpage")
SHOOTDOWNS = re.compile(r"smp_call_function|flush_tlb|native_flush_tlb|__send_ipi|sysvec_call_function|"
                        r"flush_smp_call|llist_add_batch")


def symbol_name(text):
    """A symbol as `perf report` names it: no argument list and no clone suffix."""
    text = re.sub(r" \[clone [^]]*\]", "", text.strip())
    text = text.replace("(anonymous namespace)", "\0")
    depth = 0
    for i, c in enumerate(text):
        depth += c == "<"
        depth -= c == ">"
        if c == "(" and depth == 0:
            text = text[:i]
            break
    return text.replace("\0", "(anonymous namespace)")


def symbol_folders(build_dir):
    """The folder of src/ that defines each text symbol of the program's core, from its object
    files (nm); a symbol that several folders define (an inline function) is left out."""
    # The core's own sources compile once, into mdeout_logic; older trees built them in mdeout_core.
    objects = os.path.join(build_dir, "CMakeFiles", "mdeout_logic.dir", "src")
    if not os.path.isdir(objects):
        objects = os.path.join(build_dir, "CMakeFiles", "mdeout_core.dir", "src")
    found = {}
    for folder in sorted(os.listdir(objects)) if os.path.isdir(objects) else []:
        for base, _, files in os.walk(os.path.join(objects, folder)):
            for name in files:
                if not name.endswith(".o"):
                    continue
                done = subprocess.run(["nm", "-C", "--defined-only", os.path.join(base, name)],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                for line in done.stdout.splitlines():
                    parts = line.split(" ", 2)
                    if len(parts) == 3 and parts[1] in "TtWw":
                        found.setdefault(symbol_name(parts[2]), set()).add(folder)
    return {k: next(iter(v)) for k, v in found.items() if len(v) == 1}


def share_of(dso, sym, folders, all_cores=False):
    if all_cores:
        for share, pattern in (("waiting", WAITING), ("zeroing", ZEROING), ("shootdowns", SHOOTDOWNS)):
            if pattern.search(sym):
                return share
    if dso == "[kernel.kallsyms]":
        return "kernel copy" if KERNEL_READ.search(sym) else "other"
    if sym in folders:
        return FOLDER_SHARE.get(folders[sym], "other")
    if dso == "mdeout":
        for share, pattern in BY_NAME:
            if pattern.search(sym):
                return share
    return "other"


# cpu-clock samples a second: a sample stands for 1/SAMPLE_HZ seconds of one CPU.
SAMPLE_HZ = 10000


def profile_split(command, cwd, rounds, folders, all_cores=False, event=("cpu-clock", "-F", str(SAMPLE_HZ))):
    """`perf record` (cpu-clock: this machine has no hardware counters; or every page fault,
    with event=("page-faults", "-c", "1")) over `rounds` runs of `command` one after another,
    each summed into the shares; the largest symbols of "other"."""
    data = os.path.join(cwd, ".perf.data")
    loop = 'i=0; while [ "$i" -lt %d ]; do "$@" || exit 1; i=$((i + 1)); done' % rounds
    done = subprocess.run(["perf", "record", "-q", "-e", *event, "-o", data, "--",
                           "sh", "-c", loop, "sh", *command], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure("perf record %s: exit %d, %s" % (" ".join(command), done.returncode, done.stderr[-300:]))
    done = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,sym",
                           "-F", "sample,dso,sym", "--field-separator=@"], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    os.unlink(data)
    shares = {k: 0 for k in (PROFILE_SHARES_ALL if all_cores else PROFILE_SHARES)}
    others = {}
    other_kernel = 0
    for line in done.stdout.splitlines():
        fields = line.split("@")
        if line.startswith("#") or len(fields) != 3 or not fields[0].strip().isdigit():
            continue
        samples, dso, sym = int(fields[0]), fields[1].strip(), fields[2].strip()
        sym = re.sub(r"^\[.\] ", "", sym)
        share = share_of(dso, sym, folders, all_cores)
        shares[share] += samples
        if share == "other":
            others[sym] = others.get(sym, 0) + samples
            other_kernel += samples if dso == "[kernel.kallsyms]" else 0
    return shares, other_kernel, sorted(others.items(), key=lambda kv: -kv[1])[:3]


def profile(args, data, nproc):
    """One core's time on each set, split by where the samples fall: the shipped program pinned
    to one core (so the one-thread road), its file in the page cache. With --profile-all, the
    shipped program on every core instead, with what threads cost told apart."""
    all_cores = args.profile_all
    shares_named = PROFILE_SHARES_ALL if all_cores else PROFILE_SHARES
    if shutil.which("perf") is None:
        raise Failure("--profile needs perf (Debian: linux-perf)")
    core = str(min(2, nproc - 1))
    programs = [("mdeout", TOOLS["mdeout"], symbol_folders(os.path.dirname(TOOLS["mdeout"])))]
    if args.before_tools:
        programs.append(("mdeout %s" % args.before_commit, args.before_tools["mdeout"],
                         symbol_folders(args.before_build)))
    rows = []
    for name in args.sets:
        log("== generating set %s" % name)
        info = generate(name, os.path.join(data, name), scale=args.scale)
        read_once([info["path"]])
        expected = expected_output_of(info)
        for label, program, folders in programs:
            command = [program] if all_cores else ["taskset", "-c", core, program]
            res = run_once(command, info["dir"])
            check_run("%s on set %s" % (label, name), res, expected)
            log("== perf record on set %s: %s, %d runs" % (name, " ".join(command), args.profile_rounds))
            shares, other_kernel, others = profile_split(command, info["dir"], args.profile_rounds, folders,
                                                         all_cores)
            faults, _, _ = profile_split(command, info["dir"], args.profile_rounds, folders, all_cores,
                                         event=("page-faults", "-c", "1"))
            total = sum(shares.values()) or 1
            # A sample is 1/SAMPLE_HZ s of one CPU: per record of the set, over the runs.
            ns = 1e9 / SAMPLE_HZ / args.profile_rounds / max(info["records"], 1)
            runs = args.profile_rounds
            rows.append([name, label, "%.2f" % (total * ns)] +
                        ["%.2f (%d)" % (shares[k] * ns, faults[k] // runs) for k in shares_named] +
                        ["%.2f" % (other_kernel * ns),
                         ", ".join("%s %.1f%%" % (sym, 100 * n / total) for sym, n in others)])
        shutil.rmtree(info["dir"], ignore_errors=True)
    where = ("on every core (unpinned, a thread per usable CPU)" if all_cores else
             "pinned to core %s (`taskset`, so it runs one thread)" % core)
    text = ["Where the time goes: `perf record -e cpu-clock -F 10000` over %d runs of the shipped program "
            "%s, the file in the page cache. Parse: src/parse; "
            "kernel copy: the read path (`_copy_to_iter`, `filemap_*`, the system call); routing: src/run "
            "(`run_alone`, into which the routing is inlined); sets: src/sets (sort, merge, insert, bitmaps); "
            "other: the rest (the sequencer in src/order, page faults and fresh pages, start-up, `taskset` and "
            "the shell). %s"
            "Scale %g; load average %.1f at the start, %.1f at the end."
            % (args.profile_rounds, where,
               "Waiting: sleeping, waking, spinning and locks; zeroing: fresh pages cleared; shootdowns: TLB "
               "flushes of other cores waited for (taken before the rest, by symbol name). " if all_cores else "",
               args.scale, args.load_at_start, os.getloadavg()[0]), "",
            "Each part in ns a record of CPU time (summed over the CPUs on every core), with its page faults "
            "a run in brackets (`perf record -e page-faults -c 1`, each fault given to the code that touched "
            "the page).", "",
            table(["set", "program", "ns a record"] + shares_named + ["other in the kernel", "largest in other"],
                  rows)]
    return "\n".join(text)
