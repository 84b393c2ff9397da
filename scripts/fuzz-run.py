#!/usr/bin/env python3
"""Runs the libFuzzer targets of a -DFUZZ=ON build (make fuzz).

Each target runs for --time seconds (several at once with --parallel), from
its seed corpus (fuzz/corpus/<target>/, read only) and a working corpus that
grows in the build folder (<build>/fuzz-corpus/<target>/), with its dictionary
(fuzz/dict/<target>.dict). In fork mode a finding does not stop the run:
each one (crash, leak, sanitizer report, oracle failure, time-out, memory
limit) is written to fuzz/findings/<target>/. After the run every new finding
is run again on its own: one that fails again is minimised in place (the
input `make test` replays once it is committed); one that does not (a
time-out or memory limit of a loaded machine, say) is moved to
<build>/fuzz-unreproduced/<target>/ and reported. At the end one line per
target gives executions, executions per second, coverage (edges and
features), corpus size and findings; the exit status is 1 when any target
found something that fails again (0 with --findings-do-not-fail), and 2 when
a target made no execution at all (it failed before its first input).

    scripts/fuzz-run.py --build build-fuzz --time 600 [--parallel 3] [--workers 1|ticket=2,...] [--targets sax,dom]

With more than one worker a target's executions are those of all its
workers together; at most parallel x workers fuzzing processes run at once.
"""
import argparse, os, re, subprocess, sys, time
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


# libFuzzer options of one target. prep_page keeps the decorations of the
# whole run, whose caches (a few most recently used entries of each kind)
# allocate for one page and free what an earlier page left: every input
# would look like a leak and pay a full leak scan (ten times the time). Its
# leaks are caught when the replay of its corpus and findings ends under
# ASan (make test SANITIZE=address, CI).
OPTIONS = {'prep_page': ['-detect_leaks=0']}


def findings(folder):
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


def run(target, args):
    program = os.path.join(args.build, 'fuzz', 'fuzz_' + target)
    work = os.path.join(args.build, 'fuzz-corpus', target)
    found = os.path.join(FUZZ, 'findings', target)
    os.makedirs(work, exist_ok=True)
    os.makedirs(found, exist_ok=True)
    before = findings(found)
    log_path = os.path.join(args.build, 'fuzz-logs', target + '.log')
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    command = [program, work, os.path.join(FUZZ, 'corpus', target),
               '-fork=%d' % args.workers.get(target, args.default_workers), '-ignore_crashes=1',
               '-ignore_timeouts=1', '-ignore_ooms=1',
               '-max_total_time=%d' % args.time, '-timeout=%d' % args.timeout, '-rss_limit_mb=%d' % args.rss,
               '-max_len=%d' % MAX_LEN.get(target, 16384), '-artifact_prefix=%s/' % found,
               '-print_final_stats=1'] + OPTIONS.get(target, [])
    dictionary = os.path.join(FUZZ, 'dict', target + '.dict')
    if os.path.exists(dictionary):
        command.append('-dict=' + dictionary)
    # Shorter allocation stacks and a smaller quarantine (freed memory is
    # reused while still in the cache): several times the speed on these
    # allocation-heavy targets, the same faults found.
    env = dict(os.environ, ASAN_OPTIONS='detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:'
                                        'malloc_context_size=8:quarantine_size_mb=16',
               UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1', TMPDIR=os.environ.get('TMPDIR', '/tmp'))
    started = time.time()
    with open(log_path, 'w') as log:
        result = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=work)
    elapsed = time.time() - started
    text = open(log_path, errors='replace').read()
    # Fork mode reports "#<execs>: cov: <edges> ft: <features> corp: <units> exec/s: <rate> ..."
    stats = re.findall(r'#(\d+): cov: (\d+) ft: (\d+) corp: (\d+) exec/s:? (\d+)', text)
    execs, cov, ft, corp, rate = (int(x) for x in stats[-1]) if stats else (0, 0, 0, 0, 0)
    new, unreproduced = [], []
    for name in sorted(findings(found) - before):
        path = os.path.join(found, name)
        if fails_again(program, path, args, env, log_path):
            minimise(program, path, args, env, log_path)
            new.append(name)
        else:
            aside = os.path.join(args.build, 'fuzz-unreproduced', target)
            os.makedirs(aside, exist_ok=True)
            os.replace(path, os.path.join(aside, name))
            unreproduced.append(name)
    return {'target': target, 'execs': execs, 'rate': execs / elapsed if elapsed else 0, 'cov': cov, 'ft': ft,
            'corpus': corp, 'new': new, 'unreproduced': unreproduced, 'status': result.returncode, 'log': log_path}


def single_run_options(args):
    return ['-timeout=%d' % args.timeout, '-rss_limit_mb=%d' % args.rss]


def fails_again(program, path, args, env, log_path):
    """Runs one finding alone, with the run's limits and twice its time-out."""
    with open(log_path, 'a') as log:
        log.write('\n== replaying %s\n' % path)
        log.flush()
        try:
            result = subprocess.run([program, '-runs=1'] + single_run_options(args) + [path], stdout=log,
                                    stderr=subprocess.STDOUT, env=env, timeout=2 * args.timeout + 30)
        except subprocess.TimeoutExpired:
            return True
    return result.returncode != 0


def minimise(program, path, args, env, log_path):
    """Shrinks a finding that fails again in place; keeps it as it is when
    libFuzzer cannot make it smaller in --minimise seconds."""
    smaller = path + '.min'
    with open(log_path, 'a') as log:
        log.write('\n== minimising %s\n' % path)
        log.flush()
        try:
            subprocess.run([program, '-minimize_crash=1', '-max_total_time=%d' % args.minimise,
                            '-exact_artifact_path=' + smaller] + single_run_options(args) + [path],
                           stdout=log, stderr=subprocess.STDOUT, env=env, timeout=args.minimise + 2 * args.timeout + 60)
        except subprocess.TimeoutExpired:
            pass
    if os.path.exists(smaller):
        if 0 < os.path.getsize(smaller) < os.path.getsize(path) and fails_again(program, smaller, args, env, log_path):
            os.replace(smaller, path)
        else:
            os.remove(smaller)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build-fuzz'))
    ap.add_argument('--time', type=int, default=600, help='seconds per target')
    ap.add_argument('--parallel', type=int, default=3, help='targets at once')
    ap.add_argument('--workers', default='1',
                    help='fuzzing processes per target: a number for all, or target=n,... (1 for the others)')
    ap.add_argument('--timeout', type=int, default=20, help='seconds one input may take')
    ap.add_argument('--rss', type=int, default=2560, help='memory limit of a fuzzing process in MiB')
    ap.add_argument('--targets', default='', help='comma-separated; every built target when empty')
    ap.add_argument('--minimise', type=int, default=30, help='seconds to shrink each new finding')
    ap.add_argument('--findings-do-not-fail', action='store_true',
                    help='report new findings (and keep them) but exit 0 for them')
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
    print('fuzzing %s for %d s each, %d at once' % (', '.join(targets), args.time, args.parallel), flush=True)
    with ThreadPoolExecutor(args.parallel) as pool:
        results = list(pool.map(lambda t: run(t, args), targets))
    print('%-15s %12s %9s %7s %7s %7s  %s' % ('target', 'executions', 'exec/s', 'edges', 'features', 'corpus',
                                              'new findings'))
    for r in results:
        print('%-15s %12d %9.0f %7d %7d %7d  %s' % (r['target'], r['execs'], r['rate'], r['cov'], r['ft'],
                                                    r['corpus'], ' '.join(r['new']) or '-'))
    bad = [r for r in results if r['new']]
    for r in bad:
        print('%s: %d new findings that fail again, minimised in fuzz/findings/%s/ (log %s)' %
              (r['target'], len(r['new']), r['target'], r['log']))
    for r in results:
        if r['unreproduced']:
            print('%s: %d findings did not fail again on their own, moved to %s (log %s)' %
                  (r['target'], len(r['unreproduced']), os.path.join(args.build, 'fuzz-unreproduced', r['target']),
                   r['log']))
    dead = [r for r in results if r['execs'] == 0]
    for r in dead:
        print('%s: no input was run; the target fails before its first input (log %s)' % (r['target'], r['log']))
    if dead:
        return 2
    return 1 if bad and not args.findings_do_not_fail else 0


if __name__ == '__main__':
    sys.exit(main())
