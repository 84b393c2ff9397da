#!/usr/bin/env python3
"""Small-page job benchmark: a job of many 2 KB pages through xpsfilter's
default chain, next to unzip plus `zip -1` of the same job.

    python3 bench/small_job.py [--build build] [--pages 1000] [--rounds 5]
                               [--page-tickets same|none|alternate] [--keep DIR]
                               [--against OTHER_BUILD]

Writes the job (every page a little text and a few paths, about 2 KB of
markup; a job ticket on the sequence, a ticket on the document and, by
default, the same A4 ticket on every page), then runs xpsfilter and the
unzip/zip pair alternately, `--rounds` times each, and prints every run and
the medians with their ratio; `--against` runs a second build's xpsfilter in
the same rounds (before/after figures). Only the standard library is used.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

XPS_NS = "http://schemas.microsoft.com/xps/2005/06"
REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
PT_REL = XPS_NS + "/printticket"
PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
ZIP_DATE = (2024, 1, 1, 0, 0, 0)

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
    '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
    '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
    '<Default Extension="xml" ContentType="application/vnd.ms-printing.printticket+xml"/>'
    "</Types>")


def ticket(media, width, height, orientation="Portrait"):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<psf:PrintTicket xmlns:psf="{PSF}" xmlns:psk="{PSK}" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema" version="1">\n'
        f'  <psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:{media}">'
        '<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">'
        f'{width}</psf:Value></psf:ScoredProperty>'
        '<psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">'
        f'{height}</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>\n'
        f'  <psf:Feature name="psk:PageOrientation"><psf:Option name="psk:{orientation}"/></psf:Feature>\n'
        "</psf:PrintTicket>\n")


A4 = ticket("ISOA4", 210000, 297000)
LETTER = ticket("NorthAmericaLetter", 215900, 279400)


def rels(*targets):
    body = "".join(f'<Relationship Id="R{i + 1}" Type="{kind}" Target="{target}"/>'
                   for i, (kind, target) in enumerate(targets))
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="{REL_NS}">{body}</Relationships>'


def page_markup(number):
    paths = "".join(
        f'  <Path Data="M {72 + 40 * i},{200 + 30 * i} L {600 - 20 * i},{220 + 30 * i} '
        f'L {600 - 20 * i},{240 + 30 * i} L {72 + 40 * i},{240 + 30 * i} Z" '
        f'Fill="#FF{(37 * number + 50 * i) % 256:02X}{(11 * i) % 256:02X}80" StrokeThickness="{1 + i % 3}"/>\n'
        for i in range(17))
    return (f'<FixedPage xmlns="{XPS_NS}" Width="793.76" Height="1122.56" xml:lang="en-US">\n'
            f'  <Path Data="M 72,96 L 720,96" Stroke="#FF1E6FD9" StrokeThickness="3"/>\n'
            f'  <Canvas RenderTransform="1,0,0,1,0,{number % 7}">\n{paths}  </Canvas>\n'
            f'  <Path Data="M 72,700 C 200,620 400,780 720,700" Stroke="#FFC02020" StrokeThickness="4"/>\n'
            "</FixedPage>\n")


def write_job(path, pages, page_tickets):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        def add(name, text):
            archive.writestr(zipfile.ZipInfo(name, ZIP_DATE), text, zipfile.ZIP_DEFLATED)

        add("[Content_Types].xml", CONTENT_TYPES)
        add("_rels/.rels", rels((XPS_NS + "/fixedrepresentation", "/FixedDocumentSequence.fdseq")))
        add("FixedDocumentSequence.fdseq",
            f'<FixedDocumentSequence xmlns="{XPS_NS}"><DocumentReference Source="/Documents/1/FixedDocument.fdoc"/>'
            "</FixedDocumentSequence>")
        add("_rels/FixedDocumentSequence.fdseq.rels", rels((PT_REL, "/Metadata/Job_PT.xml")))
        add("Metadata/Job_PT.xml", A4)
        contents = "".join(f'<PageContent Source="Pages/{n}.fpage" Width="793.76" Height="1122.56"/>'
                           for n in range(1, pages + 1))
        add("Documents/1/FixedDocument.fdoc", f'<FixedDocument xmlns="{XPS_NS}">{contents}</FixedDocument>')
        add("Documents/1/_rels/FixedDocument.fdoc.rels", rels((PT_REL, "Metadata/Doc_PT.xml")))
        add("Documents/1/Metadata/Doc_PT.xml", A4)
        for n in range(1, pages + 1):
            add(f"Documents/1/Pages/{n}.fpage", page_markup(n))
            if page_tickets == "none":
                continue
            own = LETTER if page_tickets == "alternate" and n % 2 == 0 else A4
            add(f"Documents/1/Pages/_rels/{n}.fpage.rels", rels((PT_REL, f"../Metadata/Page{n}_PT.xml")))
            add(f"Documents/1/Metadata/Page{n}_PT.xml", own)


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--pages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--page-tickets", choices=["same", "none", "alternate"], default="same")
    parser.add_argument("--keep", help="write the job here and keep it")
    parser.add_argument("--against", help="another build folder whose xpsfilter runs in the same rounds")
    args = parser.parse_args()

    xpsfilter = os.path.join(args.build, "bin", "xpsfilter")
    other = os.path.join(args.against, "bin", "xpsfilter") if args.against else None
    for program in filter(None, (xpsfilter, other)):
        if not os.access(program, os.X_OK):
            sys.exit(f"small_job: {program} is not built")
    for tool in ("unzip", "zip"):
        if shutil.which(tool) is None:
            sys.exit(f"small_job: {tool} is not installed")

    work = tempfile.mkdtemp(prefix="small_job.")
    try:
        job = os.path.join(args.keep or work, f"small-{args.pages}.xps")
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
        write_job(job, args.pages, args.page_tickets)
        print(f"job: {args.pages} pages, {os.path.getsize(job)} bytes, page tickets: {args.page_tickets}")
        chain, against, repack = [], [], []
        for _ in range(args.rounds):
            out = os.path.join(work, "out.xps")
            chain.append(timed([xpsfilter, job, "-o", out]))
            os.remove(out)
            if other:
                against.append(timed([other, job, "-o", out]))
                os.remove(out)
            unpacked = os.path.join(work, "unpacked")
            repacked = os.path.join(work, "repacked.zip")
            repack.append(timed(f"unzip -q -o '{job}' -d '{unpacked}' && cd '{unpacked}' && zip -q -1 -r '{repacked}' .",
                                shell=True))
            shutil.rmtree(unpacked)
            os.remove(repacked)
        print("xpsfilter (s):     " + " ".join(f"{t:.3f}" for t in chain))
        if other:
            print(f"{other} (s): " + " ".join(f"{t:.3f}" for t in against))
        print("unzip + zip -1 (s): " + " ".join(f"{t:.3f}" for t in repack))
        a, b = statistics.median(chain), statistics.median(repack)
        print(f"medians: xpsfilter {a:.3f} s ({args.pages / a:.0f} pages/s), unzip + zip -1 {b:.3f} s, "
              f"ratio {a / b:.2f}")
        if other:
            c = statistics.median(against)
            print(f"against: xpsfilter {c:.3f} s ({args.pages / c:.0f} pages/s), ratio {c / b:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
