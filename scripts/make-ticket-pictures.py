#!/usr/bin/env python3
"""Makes the pictures of docs/tickets.md.

Every ticket recipe of examples/tickets/ runs through xpsfilter over a bundled
sample (pages6.xps, sample.xps, or boxes.xps for the scaling options that fit
a box), and the first sheet of its output with anything on it becomes
docs/tickets/NAME.png, 150 pixels wide (a booklet starts with a blank pad
page). docs/tickets/sample-4up.png, 300 pixels wide, is the first sheet that
`make run` writes (scripts/run-sample.sh), for the README. Run it again whenever the filters'
output changes and commit the pictures.

    scripts/make-ticket-pictures.py [BUILD]     (BUILD defaults to build)
"""
import glob, os, subprocess, sys, tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, 'examples')
OUT = os.path.join(ROOT, 'docs', 'tickets')

# The six numbered pages show where each page went; the three-page sample
# shows what happened to a page.
WHOLE_PAGE = ('poster-', 'mirror', 'reverse', 'transverse', 'gutter', 'scaling', 'watermark', 'header-footer')
# The scaling options that fit a page's bleed box or content box, over a page
# that has both.
BOXES = ('scaling-bleed', 'scaling-content')
# Recipes whose decorations need the driver's language library.
STANDARD_PRINTER = ('header-footer',)


def sample_for(name):
    if name in BOXES:
        return os.path.join(EXAMPLES, 'boxes.xps')
    return os.path.join(EXAMPLES, 'sample.xps' if name.startswith(WHOLE_PAGE) else 'pages6.xps')


def mutool_draw(args):
    # mutool reports its missing colour management on stderr; only a failure matters.
    run = subprocess.run(['mutool', 'draw', '-q'] + args, capture_output=True, text=True)
    return run.returncode == 0


def blank(xps, page, work):
    grey = os.path.join(work, 'page.pgm')
    if not mutool_draw(['-r', '12', '-o', grey, xps, str(page)]):
        return None
    with open(grey, 'rb') as f:
        data = f.read()
    # "P5\n<width> <height>\n255\n", then one byte a pixel.
    header_end = 0
    for _ in range(3):
        header_end = data.index(b'\n', header_end) + 1
    return data[header_end:].count(255) == len(data) - header_end


def picture(program, name, xps_in, ticket, width, work):
    xps = os.path.join(work, name + '.xps')
    # The build's standard printer, beside bin/, whose driver holds the language library.
    standard = os.path.join(os.path.dirname(os.path.dirname(program)), 'printers', 'standard')
    printer = ['--printer', standard] if name in STANDARD_PRINTER else []
    subprocess.run([program, '-q'] + printer + ['--ticket', ticket, xps_in, '-o', xps], check=True)
    draw(xps, name, width, work)


def draw(xps, name, width, work):
    # The first sheet with ink; the first sheet when all are blank.
    page = 1
    while True:
        empty = blank(xps, page, work)
        if empty is None:
            page = 1
        if not empty:
            break
        page += 1
    png = os.path.join(OUT, name + '.png')
    if not mutool_draw(['-w', str(width), '-o', png, xps, str(page)]):
        sys.exit('make-ticket-pictures: mutool cannot draw ' + xps)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    program = os.path.join(build if os.path.isabs(build) else os.path.join(ROOT, build), 'bin', 'xpsfilter')
    if not os.access(program, os.X_OK):
        sys.exit('make-ticket-pictures: %s is not built' % program)
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for ticket in sorted(glob.glob(os.path.join(EXAMPLES, 'tickets', '*.xml'))):
            name = os.path.basename(ticket)[:-4]
            picture(program, name, sample_for(name), ticket, 150, work)
        subprocess.run([os.path.join(ROOT, 'scripts', 'run-sample.sh'), os.path.dirname(os.path.dirname(program))],
                       check=True, stdout=subprocess.DEVNULL)
        draw(os.path.join(os.path.dirname(os.path.dirname(program)), 'out', 'sample-out.xps'), 'sample-4up', 300, work)
    print('make-ticket-pictures: pictures written to ' + OUT)


if __name__ == '__main__':
    main()
