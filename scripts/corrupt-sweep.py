#!/usr/bin/env python3
"""Corrupted-container sweep: damages one container in many ways and runs
`qorv info` (and, when that passes, `qorv export` of one frame) on each copy.

Usage: scripts/corrupt-sweep.py QORV CONTAINER [--flips N] [--cuts N] [--seed S] [--jobs N] [--only FAMILY]

QORV is the program to sweep (a name without a folder is looked up on
PATH): a regular file one may run. CONTAINER is a regular file of at most
256 MiB (the sweep holds it and its edited documents in memory). Anything
else is refused with one "error:" line naming it and status 1, before any
copy is made.

Families:
  flip       one bit flipped anywhere in the file (checksums should catch it)
  truncate   the file cut at a random length
  meta       meta.json edited, re-stored with a valid checksum
  manifest   manifest.json edited, likewise
  chunk      a chunk's own metadata edited inside its blob, likewise
  archive    entries duplicated, dropped or added
  contra     documents that hold together alone but contradict each other
             or what a reader multiplies by (no chunks listed, one id twice,
             chunks swapped in time, NaN or negative weight scales, a spatial
             scale of 0 or below, residual band scales null or value mode,
             layout unknown, a training time window backwards, missing or
             unreadable), outlier counts and band scales the sections
             contradict, another chunk's residual section, and damaged
             weights, mask or residual payloads of a chunk

Each copy ends in one of: refused at open (exit 1 from info, nothing
printed), info reported unreadable chunks (exit 1), export refused (exit 1),
decoded with the same output as the undamaged container, decoded with
another output (a silent wrong decode, unless the edit was one the output
should show), crash (a signal) or hang (killed after the timeout). Crashes
and hangs are listed by case; `--show "decoded, output differs"` lists
those. The counts go to stdout. On SIGINT, SIGTERM or SIGHUP the programs
running are ended and waited for before the copies go.
"""
import argparse
import copy
import io
import json
import os
import random
import shutil
import struct
import sys
import tempfile
import zipfile
from collections import Counter, defaultdict
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # no __pycache__ left beside the scripts
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import children  # noqa: E402
from command_line import UsageParser  # noqa: E402
from input_files import InputError, check_openable, read_bounded  # noqa: E402

TIMEOUT = 120
MAX_CONTAINER_BYTES = 256 << 20


def read_entries(raw):
    with zipfile.ZipFile(io.BytesIO(raw)) as z:
        return [(i.filename, z.read(i.filename)) for i in z.infolist()]


def check_program(qorv):
    """InputError naming QORV, as given, unless it is a program the sweep can
    run: a name without a folder is looked up on PATH, and what it reaches
    must be a regular file (never a pipe or a device) that may be run."""
    path = qorv
    if os.sep not in qorv:
        path = shutil.which(qorv)
        if path is None:
            raise InputError(f"{qorv}: no such program on PATH")
    try:
        check_openable(path)
    except InputError as e:
        raise InputError(str(e).replace(path, qorv, 1)) from None
    if not os.access(path, os.X_OK):
        raise InputError(f"{qorv}: [Errno 13] Permission denied")


def read_container(path):
    """The container's bytes, its entries and its two documents; InputError
    naming it when it is no regular file, too large, or no container."""
    raw = read_bounded(path, MAX_CONTAINER_BYTES, "the sweep")
    try:
        entries = read_entries(raw)
        docs = dict(entries)
        return raw, entries, json.loads(docs["meta.json"]), json.loads(docs["manifest.json"])
    except (zipfile.BadZipFile, zipfile.LargeZipFile, KeyError, ValueError) as e:
        raise InputError(f"{path}: not a container the sweep can edit ({e})") from None


def flipped(raw, pos, bit):
    b = bytearray(raw)
    b[pos] ^= 1 << bit
    return bytes(b)


def write_entries(path, entries):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are one of the cases
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
            for name, data in entries:
                z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data)


def dump(doc):
    # Our documents allow bare NaN and Infinity, as json.dumps writes them.
    return json.dumps(doc, indent=2).encode()


def split_blob(blob):
    n = struct.unpack_from("<I", blob, 0)[0]
    return json.loads(blob[4 : 4 + n]), blob[4 + n :]


def join_blob(meta, rest):
    text = json.dumps(meta).encode()
    return struct.pack("<I", len(text)) + text + rest


def run(qorv, args):
    returncode, out, err = children.run(["timeout", "-k", "5", str(TIMEOUT), qorv] + args, TIMEOUT + 30)
    if returncode is None or returncode == 124 or returncode == 137:
        return "hang", ""
    if returncode < 0 or returncode > 128:
        return "crash", err.decode(errors="replace")[-400:]
    return returncode, out.decode(errors="replace")


def exported(out_dir):
    """The exported files by name, their bytes as the value."""
    files = {}
    for name in sorted(os.listdir(out_dir)) if os.path.isdir(out_dir) else []:
        with open(os.path.join(out_dir, name), "rb") as f:
            files[name] = f.read()
    return files


def judge(qorv, path, out_dir, baseline):
    rc, text = run(qorv, ["info", path])
    if rc in ("hang", "crash"):
        return rc, text
    if rc == 1:
        return ("info: unreadable chunks" if "unreadable:" in text else "refused at open"), ""
    rc, text = run(qorv, ["export", path, out_dir, "--time", "0"])
    if rc in ("hang", "crash"):
        return rc, text
    if rc != 0:
        return "export refused", ""
    # A copy that decodes must decode to what the undamaged container does.
    return ("decoded, same output" if exported(out_dir) == baseline else "decoded, output differs"), ""


# --- document edits -----------------------------------------------------


def numeric_edits(value):
    out = {-1, 0, 1, value - 1, value + 1, 2 * value, 2**31, 2**31 - 1, 2**63 - 1, 10**9}
    out.discard(value)
    return sorted(out)


def meta_cases(meta):
    cases = []
    for i, v in enumerate(meta["shape"]):
        for n in numeric_edits(v):
            cases.append((f"shape[{i}]={n}", lambda d, i=i, n=n: d["shape"].__setitem__(i, n)))
    cases.append(("shape short", lambda d: d["shape"].pop()))
    cases.append(("axes renamed", lambda d: d["axes"].__setitem__(1, "z")))
    cases.append(("axes repeated", lambda d: d["axes"].__setitem__(2, d["axes"][1])))
    cases.append(("band dropped", lambda d: d["bands"].pop()))
    cases.append(("band added", lambda d: d["bands"].append(dict(d["bands"][0], name="extra"))))
    t = meta.get("time", {}).get("values") or []
    if len(t) >= 2:
        cases.append(("times reversed", lambda d: d["time"]["values"].reverse()))
        cases.append(("time repeated", lambda d: d["time"]["values"].__setitem__(1, d["time"]["values"][0])))
        cases.append(("time dropped", lambda d: d["time"]["values"].pop()))
        cases.append(("time added", lambda d: d["time"]["values"].append("2999-01-01T00:00:00")))
        cases.append(("time garbage", lambda d: d["time"]["values"].__setitem__(0, "not a date")))
        for k in range(len(t)):
            cases.append((f"time[{k}] swapped with next", lambda d, k=k: swap_next(d["time"]["values"], k)))
    if t:
        # Forms a lenient date reader takes and an ISO 8601 one does not.
        for bad in ("2018-04-23T0:30:00Z", "2018-4-23T10:30:00", 1524479400):
            cases.append((f"time[0]={bad!r}", lambda d, bad=bad: d["time"]["values"].__setitem__(0, bad)))
        cases.append(("time values emptied", lambda d: d["time"].__setitem__("values", [])))
    if "time" in meta:
        cases.append(("global range reversed", lambda d: reverse_range(d["time"])))
    for crs in ("not a crs", "EPSG:999999", 4326, ""):
        cases.append((f"crs={crs!r}", lambda d, crs=crs: d.__setitem__("crs", crs)))
    if meta.get("bands"):
        cases.append(("band name empty", lambda d: d["bands"][0].__setitem__("name", "")))
    for key in ("a", "e", "c", "f"):
        if isinstance(meta.get("transform"), dict) and key in meta["transform"]:
            for n in (0, float("nan"), float("inf"), -1e308):
                cases.append((f"transform.{key}={n}", lambda d, key=key, n=n: d["transform"].__setitem__(key, n)))
    return cases


def swap_next(values, k):
    j = (k + 1) % len(values)
    values[k], values[j] = values[j], values[k]


def reverse_range(time):
    time["global_start"], time["global_end"] = time.get("global_end"), time.get("global_start")


def manifest_cases(manifest):
    cases = []
    chunks = manifest["chunks"]
    for c, chunk in enumerate(chunks):
        for axis, rng in chunk["bounds"].items():
            lo, hi = rng
            for n in numeric_edits(lo):
                cases.append((f"chunks[{c}].{axis}.lo={n}", lambda d, c=c, a=axis, n=n: d["chunks"][c]["bounds"][a].__setitem__(0, n)))
            for n in numeric_edits(hi):
                cases.append((f"chunks[{c}].{axis}.hi={n}", lambda d, c=c, a=axis, n=n: d["chunks"][c]["bounds"][a].__setitem__(1, n)))
            cases.append((f"chunks[{c}].{axis} swapped", lambda d, c=c, a=axis: d["chunks"][c]["bounds"][a].reverse()))
        if c > 0:
            cases.append((f"chunks[{c}].file = chunks[0].file", lambda d, c=c: d["chunks"][c].__setitem__("file", d["chunks"][0]["file"])))
            cases.append((f"chunks[{c}] bounds = chunks[0] bounds", lambda d, c=c: d["chunks"][c].__setitem__("bounds", copy.deepcopy(d["chunks"][0]["bounds"]))))
        cases.append((f"chunks[{c}] dropped", lambda d, c=c: d["chunks"].pop(c)))
        cases.append((f"chunks[{c}] listed twice", lambda d, c=c: d["chunks"].append(copy.deepcopy(d["chunks"][c]))))
        cases.append((f"chunks[{c}].file unknown", lambda d, c=c: d["chunks"][c].__setitem__("file", "chunks/none.qorvc")))
    for key in ("overlap", "t_overlap"):
        for n in (-1, 10**6, 2**62):
            cases.append((f"{key}={n}", lambda d, key=key, n=n: d.__setitem__(key, n)))
    return cases


def chunk_cases(chunk_meta):
    cases = []
    rows = chunk_meta.get("train_data_range", [])
    cases.append(("train_data_range empty", lambda d: d.__setitem__("train_data_range", [])))
    if rows:
        cases.append(("train_data_range short", lambda d: d["train_data_range"].pop()))
        cases.append(("train_data_range long", lambda d: d["train_data_range"].extend([[0, 1]] * 3)))
        cases.append(("train_data_range row of one", lambda d: d["train_data_range"].__setitem__(0, [0.0])))
        for v in (float("nan"), float("inf"), -float("inf"), 1e308):
            cases.append((f"train_data_range[0][1]={v}", lambda d, v=v: d["train_data_range"][0].__setitem__(1, v)))
    mc = chunk_meta.get("model_config", {})
    for key, value in mc.items():
        if isinstance(value, int) and not isinstance(value, bool):
            for n in (0, -1, value + 1, 2**31, 2**62):
                cases.append((f"model_config.{key}={n}", lambda d, key=key, n=n: d["model_config"].__setitem__(key, n)))
    for v in (None, "3", "three", 2.5, True, -1, 4):
        cases.append((f"norm_mode={v!r}", lambda d, v=v: d.__setitem__("norm_mode", v)))
    q = chunk_meta.get("quantization_info", {})
    for key, value in q.items():
        if isinstance(value, int) and not isinstance(value, bool):
            for n in (0, -1, value + 1, 2**40):
                cases.append((f"quantization_info.{key}={n}", lambda d, key=key, n=n: d["quantization_info"].__setitem__(key, n)))
        if isinstance(value, list) and value and isinstance(value[0], int):
            cases.append((f"quantization_info.{key} grown", lambda d, key=key: d["quantization_info"][key].__setitem__(0, d["quantization_info"][key][0] * 4)))
    return cases


def sections(rest):
    """The weights, mask and (when present) residual sections after the metadata."""
    out, pos = [], 0
    while pos + 4 <= len(rest):
        n = struct.unpack_from("<I", rest, pos)[0]
        out.append(rest[pos + 4 : pos + 4 + n])
        pos += 4 + n
    return out


def join_sections(parts):
    return b"".join(struct.pack("<I", len(p)) + p for p in parts)


def chunk_meta_contradictions(cm):
    """Edits of one chunk's metadata that no writer produces."""
    cases = []
    q = cm.get("quantization_info", {})
    if q.get("scales"):
        cases.append(("weight scale NaN", lambda d: d["quantization_info"]["scales"].__setitem__(0, float("nan"))))
        cases.append(("weight scale negative", lambda d: d["quantization_info"]["scales"].__setitem__(0, -d["quantization_info"]["scales"][0])))
    for v in (0.0, -0.05):
        cases.append((f"spatial_scale={v}", lambda d, v=v: d["model_config"].__setitem__("spatial_scale", v)))
    if cm.get("residual_info"):
        cases.append(("band_scales null", lambda d: d["residual_info"].update(value_mode="native", band_scales=None)))
        cases.append(("band_scales 1e308", lambda d: d["residual_info"].update(value_mode="native", band_scales=[1e308])))
        for n in (0, -1, 10**12):
            cases.append((f"outlier_count={n}", lambda d, n=n: d["residual_info"].__setitem__("outlier_count", n)))
        cases.append(("value_mode physical", lambda d: d["residual_info"].__setitem__("value_mode", "physical")))
        cases.append(("outlier_layout unknown", lambda d: d["residual_info"].__setitem__("outlier_layout", "chunked_v2")))
    if cm.get("train_time_range"):
        cases.append(("train_time_range backwards", lambda d: reverse_window(d["train_time_range"])))
        cases.append(("train_time_range missing", lambda d: d.pop("train_time_range")))
        cases.append(("train_time_range start garbage", lambda d: d["train_time_range"].__setitem__("start", "2017-13-45")))
    return cases


def reverse_window(w):
    w["start"], w["end"] = w["end"], w["start"]


def contradiction_cases(entries, manifest, rnd):
    cases = []
    docs = dict(entries)

    def with_manifest(edit):
        doc = copy.deepcopy(manifest)
        edit(doc)
        return [(n, dump(doc) if n == "manifest.json" else d) for n, d in entries]

    cases.append(("no chunks listed", with_manifest(lambda d: d.__setitem__("chunks", []))))
    if len(manifest["chunks"]) > 1:
        cases.append(("one id twice", with_manifest(lambda d: d["chunks"][1].__setitem__("id", d["chunks"][0]["id"]))))
    # Two chunks of one tile, at different times, trade their blobs.
    chunks = manifest["chunks"]
    for a in chunks:
        b = next((b for b in chunks if b is not a and {k: v for k, v in b["bounds"].items() if k != "time"}
                  == {k: v for k, v in a["bounds"].items() if k != "time"}), None)
        if b is not None:
            swapped = {a["file"]: docs[b["file"]], b["file"]: docs[a["file"]]}
            cases.append((f"{a['file']} and {b['file']} swapped in time", [(n, swapped.get(n, d)) for n, d in entries]))
            break
    for c in chunks[:2]:
        name = c["file"]
        cm, rest = split_blob(docs[name])
        for label, edit in chunk_meta_contradictions(cm):
            doc = copy.deepcopy(cm)
            edit(doc)
            blob = join_blob(doc, rest)
            cases.append((f"{name}: {label}", [(n, blob if n == name else d) for n, d in entries]))
        parts = sections(rest)
        # Another chunk's corrections in this chunk's blob.
        other = next((c2["file"] for c2 in chunks if c2["file"] != name), None)
        if other is not None and len(parts) > 2:
            other_parts = sections(split_blob(docs[other])[1])
            if len(other_parts) > 2 and other_parts[2] != parts[2]:
                blob = join_blob(cm, join_sections(parts[:2] + [other_parts[2]]))
                cases.append((f"{name}: residual section of {other}", [(n, blob if n == name else d) for n, d in entries]))
        # Damage inside the weights (index 0), mask (index 1) and residual
        # (index 2) payloads: the archive's checksums are recomputed, so only
        # a reader can tell.
        for idx, what in ((0, "weights"), (1, "mask"), (2, "residual")):
            if idx >= len(parts) or len(parts[idx]) < 8:
                continue
            for k in range(20):
                p = bytearray(parts[idx])
                pos = rnd.randrange(len(p))
                p[pos] ^= 1 << rnd.randrange(8)
                blob = join_blob(cm, join_sections(parts[:idx] + [bytes(p)] + parts[idx + 1 :]))
                cases.append((f"{name}: {what} byte {pos} flipped", [(n, blob if n == name else d) for n, d in entries]))
    return cases


def build_cases(args, rnd, raw, entries, meta, manifest):
    names = [n for n, _ in entries]
    chunk_names = [n for n in names if n.startswith("chunks/")]

    # (family, label, content): the bytes of a copy are made when the copy
    # is written, so thousands of flips and cuts hold only their positions.
    cases = []
    for k in range(args.flips):
        pos = rnd.randrange(len(raw))
        bit = rnd.randrange(8)
        cases.append(("flip", f"byte {pos}", lambda pos=pos, bit=bit: flipped(raw, pos, bit)))
    for k in range(args.cuts):
        n = rnd.randrange(len(raw))
        cases.append(("truncate", f"at {n}", lambda n=n: raw[:n]))

    def edited(doc_name, edit):
        out = []
        for n, d in entries:
            if n == doc_name:
                doc = json.loads(d)
                edit(doc)
                d = dump(doc)
            out.append((n, d))
        return out

    for label, edit in meta_cases(meta):
        cases.append(("meta", label, edited("meta.json", edit)))
    for label, edit in manifest_cases(manifest):
        cases.append(("manifest", label, edited("manifest.json", edit)))
    for cname in chunk_names[:2]:
        cm, rest = split_blob(dict(entries)[cname])
        for label, edit in chunk_cases(cm):
            doc = copy.deepcopy(cm)
            edit(doc)
            blob = join_blob(doc, rest)
            cases.append(("chunk", f"{cname}: {label}", [(n, blob if n == cname else d) for n, d in entries]))
    for n, d in entries:
        cases.append(("archive", f"{n} twice", entries + [(n, d[: len(d) // 2])]))
        cases.append(("archive", f"{n} dropped", [e for e in entries if e[0] != n]))
    cases.append(("archive", "stray chunk", entries + [("chunks/stray.qorvc", entries[-1][1])]))
    for label, content in contradiction_cases(entries, manifest, rnd):
        cases.append(("contra", label, content))
    return cases


def main():
    ap = UsageParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("qorv")
    ap.add_argument("container")
    ap.add_argument("--flips", type=int, default=3000)
    ap.add_argument("--cuts", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--show", action="append", default=[], help="list the cases of this verdict")
    ap.add_argument("--only", action="append", default=[], help="run only this family (repeatable)")
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    try:
        check_program(args.qorv)
        raw, entries, meta, manifest = read_container(args.container)
    except InputError as e:
        sys.exit(f"error: {e}")
    try:
        cases = build_cases(args, rnd, raw, entries, meta, manifest)
    except (KeyError, TypeError, IndexError, AttributeError, ValueError, struct.error) as e:
        sys.exit(f"error: {args.container}: not a container the sweep can edit ({type(e).__name__}: {e})")
    if args.only:
        cases = [c for c in cases if c[0] in args.only]
    base_dir = tempfile.mkdtemp(prefix="qorv-sweep-base-")
    try:
        rc, _ = run(args.qorv, ["export", args.container, os.path.join(base_dir, "out"), "--time", "0"])
        if rc != 0:
            sys.exit(f"error: {args.container}: the undamaged container does not export (qorv export: {rc})")
        baseline = exported(os.path.join(base_dir, "out"))
    finally:
        shutil.rmtree(base_dir, ignore_errors=True)

    counts = defaultdict(Counter)
    bad = []
    shown = []
    with tempfile.TemporaryDirectory(prefix="qorv-sweep-") as work:

        def one(i):
            if children.stopped():
                raise children.Stopped()
            family, label, content = cases[i]
            path = os.path.join(work, f"case{i}.qorv")
            if callable(content):
                with open(path, "wb") as f:
                    f.write(content())
            else:
                write_entries(path, content)
            out = os.path.join(work, f"out{i}")
            verdict, detail = judge(args.qorv, path, out, baseline)
            os.remove(path)
            shutil.rmtree(out, ignore_errors=True)
            return family, label, verdict, detail

        # Ended by a signal: the cases not begun are dropped, the running
        # ones were ended (children.py) before the work folder goes.
        pool = ThreadPoolExecutor(max_workers=args.jobs)
        try:
            for i, (family, label, verdict, detail) in enumerate(pool.map(one, range(len(cases)))):
                counts[family][verdict] += 1
                if verdict in ("crash", "hang"):
                    bad.append((family, label, verdict, detail))
                if verdict in args.show:
                    shown.append(f"{verdict}: {family}: {label}")
                if (i + 1) % 500 == 0:
                    print(f"... {i + 1}/{len(cases)}", file=sys.stderr, flush=True)
        finally:
            pool.shutdown(wait=True, cancel_futures=True)

    verdicts = ["refused at open", "info: unreadable chunks", "export refused", "decoded, same output",
                "decoded, output differs", "crash", "hang"]
    print(f"{'family':<10}" + "".join(f"{v:>25}" for v in verdicts) + f"{'total':>8}")
    for family in ("flip", "truncate", "meta", "manifest", "chunk", "archive", "contra"):
        c = counts[family]
        print(f"{family:<10}" + "".join(f"{c[v]:>25}" for v in verdicts) + f"{sum(c.values()):>8}")
    total = sum((counts[f] for f in counts), Counter())
    print(f"{'all':<10}" + "".join(f"{total[v]:>25}" for v in verdicts) + f"{sum(total.values()):>8}")
    for line in shown:
        print(line)
    for family, label, verdict, detail in bad:
        print(f"{verdict}: {family}: {label}\n{detail}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(children.run_main(main))
