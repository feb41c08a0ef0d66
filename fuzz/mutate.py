"""Differential mutation fuzzer of read().

Takes real meshtal files (../shared/corpus/ beside the repository, fragments
with a run header put in front) and generated ones (meshgen.py), mutates them
line- and character-wise, and reads every mutant with `read()`

  - under both line-source backends of this interpreter: the stream's own
    (under Python 2.7 the buffered reader over the built-in file) and the
    portable one, forced by reading the same bytes through a named pipe (the
    stream then takes its lines from the file object, with the same readers);
  - and under the other interpreter, in one worker subprocess.

The outcomes must agree: the same records, or the same exception (type and
message within one interpreter; type and a neutral form of the message
across interpreters), with the same records before it, and the same
FormatWarnings. No read may end cleanly and without a FormatWarning with
fewer records than the tallies the fuzzer counts in the mutant itself
(expected_tallies: the selected tallies of layouts read() does not pass
over by design). After every read no
descriptor of the file may be left open. Under Python 2.7 the wrapper also
checks that the file it receives stands just after the line it was given.

    python fuzz/mutate.py [--seed N] [--count N] [--seconds S] [--other PYTHON]
                          [--save DIR] [--quiet]
    python fuzz/mutate.py --worker ROOT      (used by the above: JSON lines on stdin)

The exit status is 1 when any mutant disagrees; each one is saved under
--save (default build-fuzz/mutants) with a note of what differed.
"""
import json
import os
import random
import re
import signal
import threading
import warnings
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# the real files: ../shared/corpus beside the tree, else those that travel with it
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
if not os.path.isdir(CORPUS):
    CORPUS = os.path.join(ROOT, "tests", "data", "real")

if HERE not in sys.path:
    sys.path.insert(0, HERE)
import meshgen  # noqa: E402

PY3 = sys.version_info[0] >= 3
READ_SECONDS = 20  # a single read taking longer than this counts as a hang


# ---------------------------------------------------------------- base files

def corpus_files(corpus=CORPUS):
    """(name, bytes) of every real file; fragments get a run header."""
    out = []
    if not os.path.isdir(corpus):
        return out
    for name in sorted(os.listdir(corpus)):
        path = os.path.join(corpus, name)
        if os.path.isfile(path) and not name.endswith(".md"):
            with open(path, "rb") as f:
                out.append((name, f.read()))
    frag = os.path.join(corpus, "fragments")
    if os.path.isdir(frag):
        for name in sorted(os.listdir(frag)):
            with open(os.path.join(frag, name), "rb") as f:
                out.append(("fragments/" + name, meshgen.run_header(6) + f.read()))
    return out


def generated_files(rng, count=12):
    out = [("gen/two-tallies", meshgen.run_header(5) + meshgen.tally(14) + meshgen.tally(24, kind="rzt")),
           ("gen/v6-cyl", meshgen.run_header(6) + meshgen.tally(4, kind="rzt", version=6, energies=(0, 1, 2, 3))),
           ("gen/unsupported", meshgen.run_header(5) + meshgen.unsupported_tally(9) + meshgen.tally(19))]
    for k in range(count):
        out.append(("gen/random-%d" % k, meshgen.random_file(rng)))
    return out


# ---------------------------------------------------------------- mutations

# Characters that make the two interpreters differ by design: Python 3 reads
# the file as UTF-8 text with universal newlines (\r), splits also on
# \x1c..\x1f and accepts "_" in numbers; NUL and bytes >= 0x80 give messages
# that differ between the interpreters.
_DIVERGENT = re.compile(b"[^\\x20-\\x5e\\x60-\\x7e\\n\\t\\x0b\\x0c]")
_FLIP_COMMON = b"0123456789+-.eE \tXxYZ,T-"
_FLIP_RARE = b"\r\x0b\x0c\x1c\x1f\x00_\xa0\xff"


def _lines(data):
    return data.splitlines(True)


def _token_spans(line):
    return [m.span() for m in re.finditer(b"\\S+", line)]


def mutate(rng, data):
    """A mutant of `data` and the list of what was done."""
    lines = _lines(data)
    done = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4])):
        if not lines:
            lines = [b"\n"]
        op = rng.choice(["delete", "duplicate", "swap", "truncate", "flip", "blank", "long", "glue", "split",
                         "delete", "duplicate", "flip", "glue", "split"])
        k = rng.randrange(len(lines))
        if op == "delete":
            del lines[k:k + rng.choice([1, 1, 2, 5])]
        elif op == "duplicate":
            lines[k:k] = [lines[k]] * rng.choice([1, 1, 3])
        elif op == "swap":
            j = rng.randrange(len(lines))
            lines[k], lines[j] = lines[j], lines[k]
        elif op == "truncate":
            if rng.random() < 0.5:
                del lines[k:]
            else:
                cut = rng.randrange(len(lines[k]) + 1)
                lines[k:] = [lines[k][:cut]]
        elif op == "flip":
            line = lines[k]
            if line:
                p = rng.randrange(len(line))
                pool = _FLIP_RARE if rng.random() < 0.1 else _FLIP_COMMON
                c = rng.randrange(len(pool))
                lines[k] = line[:p] + pool[c:c + 1] + line[p + 1:]
        elif op == "blank":
            lines[k:k] = [rng.choice([b"\n", b"   \n", b"\t\n", b"\x0c\n"])] * rng.choice([1, 1, 2, 3])
        elif op == "long":
            size = rng.choice([200, 5000, 70000]) if rng.random() < 0.97 else (1 << 20) + rng.randrange(4096)
            lines[k:k] = [(b"1.0 " * (size // 4 + 1))[:size] + b"\n"]
        elif op == "glue":
            spans = _token_spans(lines[k])
            if len(spans) >= 2:
                t = rng.randrange(len(spans) - 1)
                line = lines[k]
                lines[k] = line[:spans[t][1]] + line[spans[t + 1][0]:]
        elif op == "split":
            spans = _token_spans(lines[k])
            if spans:
                b, e = spans[rng.randrange(len(spans))]
                if e - b >= 2:
                    p = rng.randrange(b + 1, e)
                    lines[k] = lines[k][:p] + b" " + lines[k][p:]
        done.append("%s@%d" % (op, k))
    return b"".join(lines), done


def portable_across_interpreters(data):
    return _DIVERGENT.search(data) is None


# ---------------------------------------------------------------- reading

def _load_module(root):
    if root not in sys.path:
        sys.path.insert(0, root)
    try:
        import numpy  # noqa: F401
    except ImportError:
        sys.path.append(os.path.join(root, "tests", "support", "placeholder"))
    from kuvo_splitters.meshtal import meshtal
    return meshtal


def canon(obj):
    """An interpreter-neutral, JSON-able form of a record (floats bit-exact)."""
    if isinstance(obj, bool) or obj is None:
        return obj
    if isinstance(obj, float):
        return ["f", obj.hex()]
    if isinstance(obj, (int, type(2 ** 64))):
        return ["i", str(obj)]
    if isinstance(obj, tuple):
        return ["t"] + [canon(x) for x in obj]
    if isinstance(obj, list):
        return ["l"] + [canon(x) for x in obj]
    if isinstance(obj, dict):
        return ["d"] + [[canon(k), canon(v)] for k, v in sorted(obj.items())]
    if isinstance(obj, bytes) and not PY3:
        return ["s", obj.decode("latin-1")]
    if isinstance(obj, type(u"")):
        return ["s", obj]
    return ["?", repr(obj)]


_FLOAT_ERROR = re.compile(r"^(?:could not convert string to float|invalid literal for float\(\)): (.*)$", re.S)
_PY2_WORDING = {"'NoneType' object has no attribute '__getitem__'": "'NoneType' object is not subscriptable"}


def neutral_message(msg):
    """The message in words that both interpreters share: Python 2.7 names the
    token of a float() error as it is (in two wordings), Python 3 by its repr;
    a few messages of
    the interpreter itself were reworded in Python 3."""
    m = _FLOAT_ERROR.match(msg)
    if m:
        token = m.group(1)
        if PY3:
            import ast
            try:
                token = ast.literal_eval(token)
            except (ValueError, SyntaxError):
                pass
        return "float(): " + token
    return _PY2_WORDING.get(msg, msg)


def open_descriptors_of(path):
    """Descriptors of this process that refer to `path`."""
    real = os.path.realpath(path)
    found = []
    fd_dir = "/proc/self/fd"
    for name in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, name)) == real:
                found.append(int(name))
        except OSError:
            pass
    return found


def _text(s):
    return s if PY3 else s.decode("latin-1")


class Hang(Exception):
    pass


def _on_alarm(signum, frame):
    raise Hang("read took more than %d s" % READ_SECONDS)


def _feed_fifo(fifo, data):
    try:
        with open(fifo, "wb") as w:
            w.write(data)
    except (IOError, OSError):
        pass  # the reader stopped early and closed its end


# ---------------------------------------------------------------- an independent count of the tallies

_NUMBER_LINE = re.compile(b"^\\s*Mesh Tally Number\\s")
_BINS_LINE = re.compile(b"^\\s*Tally bin boundaries:\\s*$")
# What read() passes over as documented: MCNP's matrix layouts and cells
# under voxels, the bin lists and value columns of MCNP-derived codes.
_DOCUMENTED = re.compile(b"|".join([
    b"^\\s*Void_Record=",
    b"^\\s*(Energy|Time) Bin:",
    b"^\\s*Total (Energy|Time) Bin",
    b"^\\s*((Daughter|Parent) )?Nuclides list:",
    b"^\\s*Cells list:",
    b"^\\s*Decay times:",
    b"^\\s*INDEX\\s.*\\sncel\\s*$",
    b"^\\s*(Nuclide|Cell|Decay)\\b.*\\sResult\\b",
]))


def expected_tallies(data, tally=0):
    """How many tallies read() must yield (or warn about, or fail on) in
    `data`, counted without the reader: a "Mesh Tally Number" line whose
    header runs into a "Tally bin boundaries:" line is a tally; it counts
    when it is selected and its lines hold none of the layouts read()
    passes over as documented."""
    lines = data.splitlines()
    starts = []
    for k, line in enumerate(lines):
        if not _NUMBER_LINE.match(line):
            continue
        for j in range(k + 1, min(len(lines), k + 80)):
            if _NUMBER_LINE.match(lines[j]):
                break
            if _BINS_LINE.match(lines[j]):
                starts.append(k)
                break
    wanted = None if tally == 0 else set(tally) if isinstance(tally, (list, set, tuple)) else set([tally])
    count = 0
    for i, k in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(lines)
        try:
            number = int(lines[k].split()[-1])
        except ValueError:
            continue
        if wanted is not None and number not in wanted:
            continue
        if any(_DOCUMENTED.search(line) for line in lines[k:end]):
            continue
        count += 1
    return count


def quiet_loss(outcome, data, tally):
    """The reader ended cleanly, without a warning, with fewer tallies than
    the file holds: a message, or None."""
    if outcome["error"] is not None or outcome["warnings"] or outcome["problems"]:
        return None
    expected = expected_tallies(data, tally)
    if len(outcome["records"]) < expected:
        return "ends cleanly and without a warning after %d of %d tallies" % (len(outcome["records"]), expected)
    return None


def read_outcome(meshtal, path, backend, readvalues=True, tally=0, data=None):
    """What read() makes of the file: records, exception, open descriptors.

    The portable backend is forced by reading the same bytes through a named
    pipe: the stream then takes its lines from the file object (it cannot
    read a pipe in chunks of its own), with the same block readers."""
    problems = []
    feeder = None
    source = path
    if backend == "portable":
        if data is None:
            with open(path, "rb") as f:
                data = f.read()
        source = path + ".fifo"
        os.mkfifo(source)
        feeder = threading.Thread(target=_feed_fifo, args=(source, data))
        feeder.daemon = True
        feeder.start()
    records = []
    error = None
    old = signal.signal(signal.SIGALRM, _on_alarm)
    signal.alarm(READ_SECONDS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            for rec in meshtal.read(source, readvalues=readvalues, tally=set(tally) if isinstance(tally, list) else tally):
                records.append(canon(rec))
        except Hang as e:
            problems.append(str(e))
        except Exception as e:
            error = [type(e).__name__, _text(str(e))]
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, old)
    # Messages name the file read: the pipe of the portable backend is named
    # as the file itself, so that the backends can be compared.
    if error is not None:
        error[1] = error[1].replace(_text(source), _text(path))
    warned = [_text(str(w.message)).replace(source, path) for w in caught
              if issubclass(w.category, getattr(meshtal, "FormatWarning", UserWarning))]
    if feeder is not None:
        feeder.join(READ_SECONDS)
        if feeder.is_alive():
            problems.append("the pipe feeding the reader never drained")
        os.remove(source)
    left = open_descriptors_of(source)
    if left:
        problems.append("descriptors %s still open on the file" % left)
    neutral = None
    if error is not None:
        neutral = [{"IOError": "OSError"}.get(error[0], error[0]), neutral_message(error[1])]
    return {"records": records, "error": error, "neutral": neutral, "problems": problems, "warnings": warned}


def outcomes_here(meshtal, path, readvalues, tally, data):
    return dict((backend, read_outcome(meshtal, path, backend, readvalues, tally, data))
                for backend in ("native", "portable"))


# ---------------------------------------------------------------- the other interpreter

def default_other():
    if PY3:
        try:
            prefix = subprocess.check_output(["pyenv", "prefix", "2.7.18"], stderr=subprocess.STDOUT).decode().strip()
            cand = os.path.join(prefix, "bin", "python2.7")
        except (OSError, subprocess.CalledProcessError):
            cand = ""
    else:
        cand = "/usr/bin/python3"
    return os.environ.get("MESHTAL_OTHER_PYTHON", cand)


def package_root():
    """The directory the imported kuvo_splitters package lives in (the worker loads the same)."""
    import kuvo_splitters
    return os.path.dirname(os.path.dirname(os.path.abspath(kuvo_splitters.__file__)))


def _child_env():
    """The environment of the other interpreter: without this one's
    PYTHONPATH (Python 2.7's numpy would break Python 3, and the other way
    round); the worker puts a placeholder numpy on its path when it has none."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def other_built(python, root):
    """True when `python` can load the module from `root`."""
    if not python or not os.path.exists(python):
        return False
    code = ("import sys, os; sys.path.insert(0, %r)\ntry:\n import numpy\nexcept ImportError:\n"
            " sys.path.append(os.path.join(%r, 'tests', 'support', 'placeholder'))\n"
            "from kuvo_splitters.meshtal import meshtal" % (root, ROOT))
    with open(os.devnull, "w") as null:
        return subprocess.call([python, "-c", code], stdout=null, stderr=null, env=_child_env()) == 0


class Worker(object):
    """The other interpreter, reading the files we name on its stdin."""

    def __init__(self, python, root):
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--worker", root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=-1, env=_child_env())

    def ask(self, request):
        self.proc.stdin.write((json.dumps(request) + "\n").encode("ascii"))
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the worker of the other interpreter died (status %s)" % self.proc.poll())
        return json.loads(line.decode("utf-8"))

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait()
        except (OSError, IOError):
            pass


def worker_main(root):
    meshtal = _load_module(root)
    stdin = sys.stdin.buffer if PY3 else sys.stdin
    stdout = sys.stdout.buffer if PY3 else sys.stdout
    for line in iter(stdin.readline, b""):
        req = json.loads(line.decode("ascii"))
        with open(req["path"], "rb") as f:
            data = f.read()
        out = outcomes_here(meshtal, req["path"], req["readvalues"], req["tally"], data)
        stdout.write((json.dumps(out) + "\n").encode("ascii"))
        stdout.flush()
    return 0


# ---------------------------------------------------------------- comparing

def disagreements(here, there, across_ok, data=None, tally=0):
    """What differs between the outcomes (empty when all agree), and, given
    the file's bytes, every outcome that lost a tally without a word."""
    found = []
    for name, outs in (("this interpreter", here), ("the other interpreter", there)):
        if outs is None:
            continue
        for backend in ("native", "portable"):
            for p in outs[backend]["problems"]:
                found.append("%s, %s backend: %s" % (name, backend, p))
        a, b = outs["native"], outs["portable"]
        if a["records"] != b["records"]:
            found.append("%s: the backends yield different records (%d vs %d)" % (name, len(a["records"]), len(b["records"])))
        if a["error"] != b["error"]:
            found.append("%s: the backends end differently: %r vs %r" % (name, a["error"], b["error"]))
        if a["warnings"] != b["warnings"]:
            found.append("%s: the backends warn differently: %r vs %r" % (name, a["warnings"], b["warnings"]))
        if data is not None:
            for backend in ("native", "portable"):
                lost = quiet_loss(outs[backend], data, tally)
                if lost:
                    found.append("%s, %s backend: %s" % (name, backend, lost))
    if there is not None and across_ok:
        a, b = here["native"], there["native"]
        if a["records"] != b["records"]:
            found.append("the interpreters yield different records (%d vs %d)" % (len(a["records"]), len(b["records"])))
        if a["neutral"] != b["neutral"]:
            found.append("the interpreters end differently: %r vs %r" % (a["error"], b["error"]))
        if a["warnings"] != b["warnings"]:
            found.append("the interpreters warn differently: %r vs %r" % (a["warnings"], b["warnings"]))
    return found


# ---------------------------------------------------------------- driver

def run(seed=1, count=200, seconds=None, other=None, save=None, quiet=False, corpus=CORPUS, log=None):
    """Fuzzes; returns a summary dict (tried, compared_across, failures, ...)."""
    rng = random.Random(seed)
    meshtal = sys.modules.get("kuvo_splitters.meshtal.meshtal") or _load_module(ROOT)
    root = package_root()
    bases = corpus_files(corpus) + generated_files(random.Random(seed))
    # Mutants of the larger real files are slower; weight by the inverse of size.
    weights = [1.0 / (1 + len(d) / 20000.0) for _, d in bases]
    worker = None
    if other is None:
        other = default_other()
    # The other interpreter loads the module from the same tree when it is
    # built there (a sanitizer or debug tree is built for one interpreter
    # only: then from the repository).
    for other_root in (root, ROOT):
        if other and other_built(other, other_root):
            worker = Worker(other, other_root)
            break
    workdir = tempfile.mkdtemp(prefix="meshtal-mutants-")
    path = os.path.join(workdir, "mutant")
    summary = {"seed": seed, "tried": 0, "compared_across": 0, "failures": [], "other": other if worker else None,
               "bases": len(bases), "errors_seen": {}, "warned": 0}
    start = time.time()
    try:
        while summary["tried"] < count and (seconds is None or time.time() - start < seconds):
            name, data = _weighted_choice(rng, bases, weights)
            mutant, ops = mutate(rng, data)
            readvalues = rng.random() < 0.8
            tally = rng.choice([0, 0, 0, 14, [4, 24]])
            with open(path, "wb") as f:
                f.write(mutant)
            here = outcomes_here(meshtal, path, readvalues, tally, mutant)
            there = None
            across_ok = portable_across_interpreters(mutant)
            if worker is not None:
                there = worker.ask({"path": path, "readvalues": readvalues, "tally": tally})
                summary["compared_across"] += across_ok
            summary["tried"] += 1
            err = here["native"]["error"]
            key = err[0] if err else "records"
            summary["errors_seen"][key] = summary["errors_seen"].get(key, 0) + 1
            found = disagreements(here, there, across_ok, mutant, tally)
            summary["warned"] += bool(here["native"]["warnings"])
            if found:
                where = _save(save, summary["tried"], mutant, name, ops, readvalues, tally, found)
                summary["failures"].append({"base": name, "ops": ops, "readvalues": readvalues, "tally": tally,
                                            "found": found, "saved": where})
                if not quiet:
                    sys.stderr.write("MISMATCH %s %s: %s (saved %s)\n" % (name, ops, "; ".join(found), where))
    finally:
        if worker is not None:
            worker.close()
        try:
            os.remove(path)
        except OSError:
            pass
        os.rmdir(workdir)
    summary["seconds"] = round(time.time() - start, 1)
    return summary


def _weighted_choice(rng, items, weights):
    x = rng.random() * sum(weights)
    for item, w in zip(items, weights):
        x -= w
        if x <= 0:
            return item
    return items[-1]


def _save(save, k, mutant, name, ops, readvalues, tally, found):
    if not save:
        return None
    if not os.path.isdir(save):
        os.makedirs(save)
    target = os.path.join(save, "mutant-%05d" % k)
    with open(target, "wb") as f:
        f.write(mutant)
    with open(target + ".txt", "w") as f:
        f.write("base %s\nops %s\nreadvalues %r tally %r\n%s\n" % (name, " ".join(ops), readvalues, tally, "\n".join(found)))
    return target


def main(argv):
    if argv[:1] == ["--worker"]:
        return worker_main(argv[1])
    opts = {"seed": 1, "count": 200, "seconds": None, "other": None, "save": os.path.join(ROOT, "build-fuzz", "mutants"),
            "quiet": False}
    while argv:
        a = argv.pop(0)
        if a in ("--seed", "--count"):
            opts[a[2:]] = int(argv.pop(0))
        elif a == "--seconds":
            opts["seconds"] = float(argv.pop(0))
        elif a in ("--other", "--save"):
            opts[a[2:]] = argv.pop(0)
        elif a == "--quiet":
            opts["quiet"] = True
        else:
            sys.stderr.write(__doc__)
            return 2
    s = run(**opts)
    print("mutation fuzz (Python %d.%d, seed %d): %d mutants of %d base files in %.1f s, %d compared with %s; "
          "outcomes %s; %d warned; %d disagreements or quiet losses"
          % (sys.version_info[0], sys.version_info[1], s["seed"], s["tried"], s["bases"], s["seconds"],
             s["compared_across"], s["other"] or "no other interpreter", json.dumps(s["errors_seen"], sort_keys=True),
             s["warned"], len(s["failures"])))
    return 1 if s["failures"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
