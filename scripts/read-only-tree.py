#!/usr/bin/env python3
"""Runs a command on this tree with everything but its build folders
read-only, then fails when git sees anything in the tree that it did not see
before: the build, the tests, `make run` and the fuzz runs write only into
build/, build-address/, build-thread/ and build-fuzz/.

    scripts/read-only-tree.py [COMMAND [ARG...]]      (default: make test)

For a user other than root every file and folder of the tree but .git and
the build folders loses its write bits while the command runs and gets its
mode back after. File modes do not stop root: for root the command runs in a
mount namespace of its own where the tree is a read-only bind mount and the
build folders writable ones; where no mount namespace can be made (a
container that allows none), root gets git's check alone, and a line says
so. The exit status is the command's, or 1 when it wrote into the tree.
"""
import os, stat, subprocess, sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILDS = ('build', 'build-address', 'build-thread', 'build-fuzz')
NAME = 'read-only-tree'


def seen():
    """What git sees in the tree besides the build folders: changed and
    untracked files, ignored ones included."""
    status = subprocess.run(['git', 'status', '--porcelain', '--ignored'], cwd=ROOT, check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    return [line for line in status.splitlines() if line not in ['!! %s/' % b for b in BUILDS]]


def tree():
    """The tree's folders and files but .git, the build folders and links
    (chmod would follow a link), the tree's own folder first."""
    yield ROOT
    for folder, dirs, files in os.walk(ROOT):
        if folder == ROOT:
            dirs[:] = [d for d in dirs if d not in BUILDS + ('.git',)]
            files = [f for f in files if f != '.git']
        for name in dirs + files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                yield path


def run_with_modes(command):
    modes = [(path, stat.S_IMODE(os.lstat(path).st_mode)) for path in tree()]
    try:
        for path, mode in modes:
            os.chmod(path, mode & ~0o222)
        return run(command)
    finally:
        for path, mode in reversed(modes):
            os.chmod(path, mode)


def run_in_namespace(command):
    # The build folders are bound onto themselves first, so that the tree's
    # read-only mount, made recursive, keeps them writable; the command then
    # enters the tree again by its path, on the new mount.
    script = ('set -e; for b in %s; do mount --bind "$b" "$b"; done; '
              'mount --rbind . .; cd "$PWD"; mount -o remount,bind,ro "$PWD"; exec "$@"') % ' '.join(BUILDS)
    return run(['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh'] + command)


def run(command):
    process = subprocess.Popen(command, cwd=ROOT)
    while True:
        try:
            return process.wait()
        except KeyboardInterrupt:
            # The command had the interrupt too; wait for it to end.
            continue


def main():
    command = sys.argv[1:] or ['make', 'test']
    made = [b for b in BUILDS if not os.path.isdir(os.path.join(ROOT, b))]
    for build in made:
        os.mkdir(os.path.join(ROOT, build))
    before = seen()
    if os.geteuid() != 0:
        status = run_with_modes(command)
    elif subprocess.run(['unshare', '--mount', 'true'], stderr=subprocess.DEVNULL).returncode == 0:
        status = run_in_namespace(command)
    else:
        print('%s: root, and no mount namespace to be had: the tree stays writable; only git checks it' % NAME,
              file=sys.stderr)
        status = run(command)
    status = status if status >= 0 else 128 - status  # killed by a signal: as the shell says it
    for build in made:  # the build folders made here that the command left empty
        try:
            os.rmdir(os.path.join(ROOT, build))
        except OSError:
            pass
    written = [line for line in seen() if line not in before]
    if written:
        print('%s: written into the tree (outside %s):' % (NAME, ', '.join(b + '/' for b in BUILDS)), file=sys.stderr)
        for line in written:
            print('  ' + line, file=sys.stderr)
        return status or 1
    if status == 0:
        print('%s: nothing was written into the tree' % NAME)
    return status


if __name__ == '__main__':
    sys.exit(main())
