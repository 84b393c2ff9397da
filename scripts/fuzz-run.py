#!/usr/bin/env python3
"""Runs the libFuzzer targets of a -DFUZZ=ON build (make fuzz).

Each target first replays its seed corpus (fuzz/corpus/<target>/, read only)
into a working corpus in the build folder (<build>/fuzz-corpus/<target>/,
libFuzzer's -merge=1: the seeds that add coverage are copied there), then
fuzzes for --time seconds from that corpus, with its dictionary
(fuzz/dict/<target>.dict): the replay is not counted in the target's time,
so a target with slow seeds fuzzes as long as the others. Several targets
run at once (--parallel). In fork mode a finding does not stop the run: each
one (crash, leak, sanitizer report, oracle failure, time-out, memory limit)
is written to <build>/fuzz-findings/<target>/. The run writes nothing outside
the build folder: the targets' scratch files and libFuzzer's own go to
<build>/fuzz-tmp/<target>/, removed when the run ends.

When every target has finished, each new finding is run again on its own,
with a time limit (--replay-timeout) well above the fuzzing one, so a hang
still fails but an input that was merely slow on a loaded machine does not.
One that fails again is minimised in place and reported; with
--keep-findings it is also copied to fuzz/findings/<target>/, where `make
test` replays it (give it a name that says what it is before committing
it). One that does not fail again is moved to
<build>/fuzz-unreproduced/<target>/ and reported.

At the end one line per target gives the seconds of the seed replay,
executions, executions per second, coverage (edges and features), corpus
size and findings. The exit status is 1 when any target found something that
fails again (0 with --findings-do-not-fail), and 2 when a run failed: the
seed replay failed, the target made no execution at all (it fails before its
first input), or libFuzzer ended with a status that no finding explains.

    scripts/fuzz-run.py --build build-fuzz --time 600 [--parallel 3] [--workers 1|ticket=2,...] [--targets sax,dom]

With more than one worker a target's executions are those of all its
workers together; at most parallel x workers fuzzing processes run at once.
"""
import argparse, os, re, shutil, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, 'fuzz')
# Largest input per target: packages and whole jobs are bigger than pages,
# tickets and profiles (one or two KB in practice) smaller. Pages stay below
# 16 KB: every element and attribute path fits, at several times the rate.
# The SAX target parses each input three times, mostly in pieces of a few
# bytes: 8 KB hold every piece boundary a markup construct can meet.
MAX_LEN = {'package_raw': 65536, 'package_parts': 65536, 'chain': 65536, 'ticket': 8192, 'ticket_default': 8192,
           'profile': 8192, 'sax': 8192}


# libFuzzer options of one target. prep_page makes its decorations once for
# the whole run and without the decoration cache: each builds every page's
# markup in a document of its own, which keeps the nodes while the
# decoration holds its last element. Every input therefore ends with more
# allocations than frees, all still reachable, and would pay a full leak
# scan (about thirty times the time) that finds nothing. Its leaks are
# caught when the replay of its corpus and findings ends under ASan (make
# test SANITIZE=address, CI).
OPTIONS = {'prep_page': ['-detect_leaks=0']}


def findings(folder):
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


def environment(args, target):
    """The sanitizers' options, and a scratch folder of the target's own in
    the build folder (its files and libFuzzer's fork-mode folders)."""
    scratch = os.path.join(args.build, 'fuzz-tmp', target)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    # Shorter allocation stacks and a smaller quarantine (freed memory is
    # reused while still in the cache): several times the speed on these
    # allocation-heavy targets, the same faults found.
    return dict(os.environ, ASAN_OPTIONS='detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:'
                                         'malloc_context_size=8:quarantine_size_mb=16',
                UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1', TMPDIR=scratch)


def run(target, args):
    program = os.path.join(args.build, 'fuzz', 'fuzz_' + target)
    work = os.path.join(args.build, 'fuzz-corpus', target)
    found = os.path.join(args.build, 'fuzz-findings', target)
    os.makedirs(work, exist_ok=True)
    os.makedirs(found, exist_ok=True)
    before = findings(found)
    log_path = os.path.join(args.build, 'fuzz-logs', target + '.log')
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    env = environment(args, target)
    limits = ['-timeout=%d' % args.timeout, '-rss_limit_mb=%d' % args.rss, '-max_len=%d' % MAX_LEN.get(target, 16384),
              '-artifact_prefix=%s/' % found] + OPTIONS.get(target, [])
    started = time.time()
    with open(log_path, 'w') as log:
        log.write('== replaying the seeds into %s\n' % work)
        log.flush()
        merged = subprocess.run([program, '-merge=1'] + limits + [work, os.path.join(FUZZ, 'corpus', target)],
                                stdout=log, stderr=subprocess.STDOUT, env=env, cwd=work)
    replay = time.time() - started
    command = [program, work, '-fork=%d' % args.workers.get(target, args.default_workers), '-keep_seed=1',
               '-ignore_crashes=1', '-ignore_timeouts=1', '-ignore_ooms=1', '-max_total_time=%d' % args.time,
               '-print_final_stats=1'] + limits
    dictionary = os.path.join(FUZZ, 'dict', target + '.dict')
    if os.path.exists(dictionary):
        command.append('-dict=' + dictionary)
    started = time.time()
    result = None
    if merged.returncode == 0:
        with open(log_path, 'a') as log:
            log.write('\n== fuzzing\n')
            log.flush()
            result = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=work)
    elapsed = time.time() - started
    text = open(log_path, errors='replace').read()
    # Fork mode reports "#<execs>: cov: <edges> ft: <features> corp: <units> exec/s: <rate> ..."
    stats = re.findall(r'#(\d+): cov: (\d+) ft: (\d+) corp: (\d+) exec/s:? (\d+)', text)
    execs, cov, ft, corp, rate = (int(x) for x in stats[-1]) if stats else (0, 0, 0, 0, 0)
    return {'target': target, 'program': program, 'env': env, 'found': found, 'execs': execs,
            'rate': execs / elapsed if elapsed else 0, 'cov': cov, 'ft': ft, 'corpus': corp, 'replay': replay,
            'fresh': sorted(findings(found) - before), 'new': [], 'unreproduced': [],
            'merge_status': merged.returncode, 'status': result.returncode if result else None, 'log': log_path}


def judge(r, args):
    """Runs each new finding of a target again on its own: minimised (and
    kept with --keep-findings) when it fails again, set aside otherwise."""
    for name in r['fresh']:
        path = os.path.join(r['found'], name)
        if fails_again(r['program'], path, args, r['env'], r['log']):
            minimise(r['program'], path, args, r['env'], r['log'])
            r['new'].append(name)
            if args.keep_findings:
                kept = os.path.join(FUZZ, 'findings', r['target'])
                os.makedirs(kept, exist_ok=True)
                shutil.copyfile(path, os.path.join(kept, name))
        else:
            aside = os.path.join(args.build, 'fuzz-unreproduced', r['target'])
            os.makedirs(aside, exist_ok=True)
            os.replace(path, os.path.join(aside, name))
            r['unreproduced'].append(name)


def fails_again(program, path, args, env, log_path):
    """Runs one finding alone under the replay's time limit; one that runs
    past it (and past the process's own limit, a little longer) hangs."""
    with open(log_path, 'a') as log:
        log.write('\n== replaying %s\n' % path)
        log.flush()
        try:
            result = subprocess.run([program, '-runs=1', '-timeout=%d' % args.replay_timeout,
                                     '-rss_limit_mb=%d' % args.rss, path], stdout=log,
                                    stderr=subprocess.STDOUT, env=env, timeout=args.replay_timeout + 30)
        except subprocess.TimeoutExpired:
            return True
    return result.returncode != 0


def minimise(program, path, args, env, log_path):
    """Shrinks a finding that fails again in place; keeps it as it is when
    libFuzzer cannot make it smaller in --minimise seconds. A smaller input
    must fail within the fuzzing time-out: a hang stays a hang."""
    smaller = path + '.min'
    with open(log_path, 'a') as log:
        log.write('\n== minimising %s\n' % path)
        log.flush()
        try:
            subprocess.run([program, '-minimize_crash=1', '-max_total_time=%d' % args.minimise,
                            '-exact_artifact_path=' + smaller, '-timeout=%d' % args.timeout,
                            '-rss_limit_mb=%d' % args.rss, path],
                           stdout=log, stderr=subprocess.STDOUT, env=env, timeout=args.minimise + 2 * args.timeout + 60)
        except subprocess.TimeoutExpired:
            pass
    if os.path.exists(smaller):
        if 0 < os.path.getsize(smaller) < os.path.getsize(path) and fails_again(program, smaller, args, env, log_path):
            os.replace(smaller, path)
        else:
            os.remove(smaller)


def failure(r):
    """Why a target's run failed, or None: the seed replay or libFuzzer ended
    badly, or no input ran. libFuzzer's fork mode ends with the status of its
    last job, which is not 0 when that job found something; a status without
    a finding of this run is libFuzzer's own failure."""
    if r['merge_status'] != 0:
        return 'the seed replay ended with status %d' % r['merge_status']
    if r['status'] != 0 and (r['status'] < 0 or not r['fresh']):
        return 'libFuzzer ended with status %d and no finding' % r['status']
    if r['execs'] == 0:
        return 'no input was run; the target fails before its first input'
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build-fuzz'))
    ap.add_argument('--time', type=int, default=600, help='seconds of fuzzing per target, after its seed replay')
    ap.add_argument('--parallel', type=int, default=3, help='targets at once')
    ap.add_argument('--workers', default='1',
                    help='fuzzing processes per target: a number for all, or target=n,... (1 for the others)')
    ap.add_argument('--timeout', type=int, default=20, help='seconds one input may take while fuzzing')
    ap.add_argument('--replay-timeout', type=int, default=120,
                    help='seconds one finding may take when it is run again on its own')
    ap.add_argument('--rss', type=int, default=2560, help='memory limit of a fuzzing process in MiB')
    ap.add_argument('--targets', default='', help='comma-separated; every built target when empty')
    ap.add_argument('--minimise', type=int, default=30, help='seconds to shrink each new finding')
    ap.add_argument('--keep-findings', action='store_true',
                    help='copy each new finding that fails again to fuzz/findings/<target>/')
    ap.add_argument('--findings-do-not-fail', action='store_true',
                    help='report new findings but exit 0 for them')
    args = ap.parse_args()
    given, args.default_workers, args.workers = args.workers, 1, {}
    for item in filter(None, given.split(',')):
        name, _, count = item.rpartition('=')
        if name:
            args.workers[name] = int(count)
        else:
            args.default_workers = int(count)
    args.build = os.path.abspath(args.build)
    built = sorted(name[5:] for name in os.listdir(os.path.join(args.build, 'fuzz')) if name.startswith('fuzz_'))
    targets = args.targets.split(',') if args.targets else built
    missing = [t for t in targets if t not in built]
    if missing:
        sys.exit('not built: ' + ', '.join(missing))
    print('fuzzing %s for %d s each after its seeds, %d at once' % (', '.join(targets), args.time, args.parallel),
          flush=True)
    with ThreadPoolExecutor(args.parallel) as pool:
        results = list(pool.map(lambda t: run(t, args), targets))
    for r in results:
        judge(r, args)
        shutil.rmtree(r['env']['TMPDIR'], ignore_errors=True)
    print('%-15s %7s %12s %9s %7s %7s %7s  %s' % ('target', 'seeds s', 'executions', 'exec/s', 'edges', 'features',
                                                  'corpus', 'new findings'))
    for r in results:
        print('%-15s %7.0f %12d %9.0f %7d %7d %7d  %s' % (r['target'], r['replay'], r['execs'], r['rate'], r['cov'],
                                                          r['ft'], r['corpus'], ' '.join(r['new']) or '-'))
    bad = [r for r in results if r['new']]
    for r in bad:
        kept = ', copied to fuzz/findings/%s/' % r['target'] if args.keep_findings else ''
        print('%s: %d new findings that fail again, minimised in %s/%s (log %s)' %
              (r['target'], len(r['new']), r['found'], kept, r['log']))
        for name in r['new']:
            print('    %s' % os.path.join(r['found'], name))
    for r in results:
        if r['unreproduced']:
            print('%s: %d findings did not fail again on their own, moved to %s (log %s)' %
                  (r['target'], len(r['unreproduced']), os.path.join(args.build, 'fuzz-unreproduced', r['target']),
                   r['log']))
    failed = [(r, failure(r)) for r in results if failure(r)]
    for r, why in failed:
        print('%s: %s (log %s)' % (r['target'], why, r['log']))
    if failed:
        return 2
    return 1 if bad and not args.findings_do_not_fail else 0


if __name__ == '__main__':
    sys.exit(main())
