#!/usr/bin/env python3
"""Times DOCX-to-PDF converters side by side, interleaved, in one run.

Each converter is a command called as `CMD OUTDIR A.docx [B.docx ...]` (the convention of
docx2pdf_converter_driver) or the word `soffice` for LibreOffice. Cold: per document and
round, every converter once in its own process, in an order that turns each round.
Batch: per round, every converter once over all documents in one process. Peak memory is
GNU time's maximum resident size of the command (a converter program it starts counts),
the most of any one document cold and of a whole batch.
The load average is printed at the start and the end: on a shared machine read the
ratios, not the times.

  side_by_side.py OUT --run old=/path/d2p-old --run new=build/bench/docx2pdf/docx2pdf_converter_driver \\
      --run lo=soffice --rounds 3 tests/fixtures/docx
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def documents(folders):
    out = []
    for d in folders:
        for line in open(os.path.join(d, 'MANIFEST.tsv'), encoding='utf-8').read().splitlines()[1:]:
            cols = line.split('\t')
            if len(cols) > 5 and cols[5].startswith('ok'):
                out.append(os.path.join(d, cols[0]))
    return out


def timed(cmd):
    with tempfile.NamedTemporaryFile('r') as rss:
        start = time.perf_counter()
        rc = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', rss.name] + cmd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
        secs = time.perf_counter() - start
        words = rss.read().split()
    return rc, secs, int(words[-1]) / 1024.0 if words and words[-1].isdigit() else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('out')
    p.add_argument('docx', nargs='+')
    p.add_argument('--run', action='append', required=True, help='NAME=COMMAND, or NAME=soffice')
    p.add_argument('--rounds', type=int, default=3)
    a = p.parse_args()
    runs = []
    for r in a.run:
        name, _, cmd = r.partition('=')
        outdir = os.path.join(a.out, name)
        os.makedirs(outdir, exist_ok=True)
        if cmd == 'soffice':
            profile = 'file://' + os.path.abspath(os.path.join(a.out, name + '-profile'))
            argv = ['soffice', '-env:UserInstallation=' + profile, '--headless', '--convert-to', 'pdf', '--outdir', outdir]
        else:
            argv = cmd.split() + [outdir]
        runs.append((name, argv))
    files = documents(a.docx)
    print('load average at start: %.2f %.2f %.2f' % os.getloadavg(), flush=True)
    for name, argv in runs:  # warm the caches (and a new office profile) untimed
        timed(argv + files[:1])
    cold = {name: {f: [] for f in files} for name, _ in runs}
    peak = {name: 0.0 for name, _ in runs}
    failed = {name: 0 for name, _ in runs}
    for rnd in range(a.rounds):
        for f in files:
            order = runs[rnd % len(runs):] + runs[:rnd % len(runs)]
            for name, argv in order:
                rc, secs, mib = timed(argv + [f])
                cold[name][f].append(secs)
                peak[name] = max(peak[name], mib)
                failed[name] += rc != 0
        print('cold round %d done, load %.2f' % (rnd + 1, os.getloadavg()[0]), flush=True)
    batch = {name: [] for name, _ in runs}
    batch_peak = {name: 0.0 for name, _ in runs}
    for rnd in range(a.rounds):
        for name, argv in runs[rnd % len(runs):] + runs[:rnd % len(runs)]:
            rc, secs, mib = timed(argv + files)
            batch[name].append(secs / len(files))
            batch_peak[name] = max(batch_peak[name], mib)
            failed[name] += rc != 0
    print('load average at the end: %.2f %.2f %.2f' % os.getloadavg())
    print('\n%d documents, %d rounds' % (len(files), a.rounds))
    print('%-8s %12s %12s %14s %10s %10s %8s' % ('', 'cold median', 'cold mean', 'batch s/doc', 'peak MiB',
                                               'batch MiB', 'failed'))
    med = {n: statistics.median([statistics.median(v) for v in cold[n].values()]) for n, _ in runs}
    for name, _ in runs:
        mean = statistics.mean(statistics.median(v) for v in cold[name].values())
        print('%-8s %12.3f %12.3f %14.3f %10.1f %10.1f %8d' % (name, med[name], mean, statistics.median(batch[name]),
                                                            peak[name], batch_peak[name], failed[name]))
    base = runs[-1][0]
    print('\nratios to %s (its time / the other\'s): ' % base + ', '.join(
        '%s cold %.1fx batch %.1fx' % (n, med[base] / med[n], statistics.median(batch[base]) / statistics.median(batch[n]))
        for n, _ in runs[:-1]))


if __name__ == '__main__':
    main()
