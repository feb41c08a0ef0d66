"""A plain pure-Python meshtal reader, the yardstick the native reader is
measured against: the lines of the same layout taken with `for` and `next`,
split, two float() calls and a tuple per value row. It yields the same records
as `meshtal.read(fname)` for the files bench/generate.py writes (and for the
usual MCNP 5 and 6 Cartesian and cylindrical tallies); it is no reference
implementation of every corner of the format.
"""


def _version(probid):
    low = probid.lower()
    if "version 5" in low:
        return 5
    if "version 6" in low:
        return 6
    return 0


def _floats(tokens):
    return tuple(float(x) for x in tokens)


def _bins(f, ver):
    for l in f:  # the heading "Tally bin boundaries:"
        if l.split():
            break
    t = next(f).split()
    bins = {}
    if "origin" in t:
        if ver == 5:
            bins["o"] = [float(x.replace(",", " ")) for x in t[3:6]]
            bins["a"] = [float(x) for x in t[8:11]]
        else:
            bins["o"] = [float(x) for x in t[2:5]]
            bins["a"] = [float(x) for x in t[7:10]]
            bins["d"] = [float(x) for x in t[13:]]
        bins["r"] = _floats(next(f).split()[2:])
        bins["z"] = _floats(next(f).split()[2:])
        bins["t"] = _floats(next(f).split()[3:])
        t = next(f).split()
    elif "X" in t:
        for axis in "xyz":
            bins[axis] = _floats(t[2:])
            t = next(f).split()
    e = [float(x) for x in t[3:]]
    bins["e"] = tuple(e) + ("t",) if len(e) > 2 else tuple(e)
    return bins


def read(fname):
    with open(fname) as f:
        probid = next(f)
        tit = next(f)
        nps = int(float(next(f).split()[-1]))
        ver = _version(probid)
        for l in f:
            t = l.split()
            if not t:
                continue
            n = int(t[-1])
            words = next(f).split()
            p = "neutron" if "neutron" in words else "photon" if "photon" in words else "unknown"
            c = next(f)[:-1]
            bins = _bins(f, ver)
            for l in f:
                t = l.split()
                if t:
                    break
            i = 4 if t[0] == "Energy" else 3
            h = ("" if i == 4 else "e") + "".join(x[0].lower() for x in t[:i])
            val = []
            for l in f:
                t = l.split()
                if not t:
                    break
                val.append((float(t[i]), float(t[i + 1])))
            yield (bins, tuple(val), h, probid, tit, nps, (n, p, c))
