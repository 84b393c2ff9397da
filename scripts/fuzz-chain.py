#!/usr/bin/env python3
"""Runs hostile variants of the sample jobs through xpsfilter.

Variants: hostile print tickets (given with --ticket and as page, document and
job tickets inside the package), page markup with broken numbers, nesting,
entities, truncation and bad bytes, damaged package structure and ZIP bytes,
hostile printer profiles, and random mutations of all of these. Each runs
through xpsfilter under a time limit; a run passes when xpsfilter exits 0 with
an output that `mutool draw` renders, or exits non-zero with a one-line
message and no output. Anything else (a sanitizer report, a crash, a time-out,
an output mutool cannot draw although it draws the input, an output page that
is not well-formed, a part a page refers to that the input held and the output
lost, a page a filter does not rewrite whose element tree changed) is printed
as a FINDING. Python standard library only; build xpsfilter with -DSANITIZE=address
to catch memory errors and undefined behaviour.

    scripts/fuzz-chain.py --build build-address --out /tmp/fuzz [--kinds ticket,page,zip,profile,random]
"""
import argparse, os, random, re, shutil, subprocess, sys, zipfile, json, collections, warnings
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EX = os.path.join(ROOT, 'examples')
PROGRAM = os.path.join(ROOT, 'build', 'bin', 'xpsfilter')

PSF = 'http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework'
PSK = 'http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords'
NS0 = 'http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords'

def ticket(features, ns=True, media=True):
    head = ('<psf:PrintTicket version="1" xmlns:psf="%s" xmlns:psk="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns0000="%s">' % (PSF, PSK, NS0)) if ns else \
        '<psf:PrintTicket version="1">'
    m = ''
    if media:
        m = media_feature('psk:ISOA4', '210000', '297000')
    return '<?xml version="1.0" encoding="UTF-8"?>' + head + m + features + '</psf:PrintTicket>'

def media_feature(name, w, h):
    return ('<psf:Feature name="psk:PageMediaSize"><psf:Option name="%s">'
            '<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">%s</psf:Value></psf:ScoredProperty>'
            '<psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">%s</psf:Value></psf:ScoredProperty>'
            '</psf:Option></psf:Feature>' % (name, w, h))

def nup(n, direction='psk:RightBottom'):
    return ('<psf:Feature name="psk:JobNUpAllDocumentsContiguously"><psf:Option><psf:ScoredProperty '
            'name="psk:PagesPerSheet"><psf:Value xsi:type="xsd:integer">%s</psf:Value></psf:ScoredProperty></psf:Option>'
            '<psf:Feature name="psk:PresentationDirection"><psf:Option name="%s"/></psf:Feature></psf:Feature>' % (n, direction))

def poster(n):
    return ('<psf:Feature name="psk:PagePoster"><psf:Option><psf:ScoredProperty name="psk:SheetsPerPage">'
            '<psf:Value xsi:type="xsd:integer">%s</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>' % n)

def booklet(opt='psk:Booklet', duplex='psk:TwoSidedShortEdge'):
    return ('<psf:Feature name="psk:JobBindAllDocuments"><psf:Option name="%s"/></psf:Feature>'
            '<psf:Feature name="psk:JobDuplexAllDocumentsContiguously"><psf:Option name="%s"/></psf:Feature>' % (opt, duplex))

def gutter(v):
    return ('<psf:Feature name="psk:JobBindAllDocuments"><psf:Option name="psk:BindLeft"/></psf:Feature>'
            '<psf:ParameterInit name="psk:JobBindAllDocumentsGutter"><psf:Value xsi:type="xsd:integer">%s</psf:Value></psf:ParameterInit>' % v)

def gutter_on(v):
    return ('<psf:Feature name="psk:JobBindAllDocuments"><psf:Option name="psk:BindLeft"><psf:ScoredProperty '
            'name="psk:BindingGutter"><psf:ParameterRef name="psk:JobBindAllDocumentsGutter"/></psf:ScoredProperty>'
            '</psf:Option><psf:Feature name="ns0000:BindingGutterControl"><psf:Option name="ns0000:On"/></psf:Feature>'
            '</psf:Feature><psf:ParameterInit name="psk:JobBindAllDocumentsGutter"><psf:Value xsi:type="xsd:integer">'
            '%s</psf:Value></psf:ParameterInit>' % v)

def param_chain(depth):
    s = ''
    for i in range(depth):
        s += ('<psf:ParameterInit name="psk:P%d"><psf:Value xsi:type="xsd:integer">1</psf:Value></psf:ParameterInit>' % i)
    s += ('<psf:Feature name="psk:JobNUpAllDocumentsContiguously"><psf:Option><psf:ScoredProperty name="psk:PagesPerSheet">'
          '<psf:ParameterRef name="psk:P0"/></psf:ScoredProperty></psf:Option></psf:Feature>')
    return s

def tickets():
    t = {}
    for v in ['0', '2', '3', '4', '2000000000', '-1', 'abc', '', '1e3', '4.5', '99999999999999999999', '16', '1']:
        t['nup_' + v] = ticket(nup(v))
    t['nup_baddir'] = ticket(nup('4', 'psk:Sideways'))
    for v in ['4', '8', '2000000000', '0', '-4', '1', '9', 'x']:
        t['poster_' + v] = ticket(poster(v))
    for o in ['psk:Booklet', 'ns0000:BookletReverseFlip', 'psk:None']:
        for d in ['psk:TwoSidedShortEdge', 'psk:OneSided', 'psk:Manual']:
            t['booklet_%s_%s' % (o.split(':')[1], d.split(':')[1])] = ticket(booklet(o, d))
    for w, h in [('0', '0'), ('-1', '-1'), ('2000000000', '2000000000'), ('1', '1'), ('abc', '5'), ('', ''),
                 ('210000', '0'), ('99999999999', '297000'), ('-2147483648', '297000')]:
        t['media_%s_%s' % (w, h)] = ticket(media_feature('psk:CustomMediaSize', w, h), media=False)
    t['media_custom_nup4_tiny'] = ticket(media_feature('psk:CustomMediaSize', '1', '1') + nup('4'), media=False)
    t['media_custom_poster4_tiny'] = ticket(media_feature('psk:CustomMediaSize', '1', '1') + poster('4'), media=False)
    t['media_custom_booklet_tiny'] = ticket(media_feature('psk:CustomMediaSize', '1', '1') + booklet(), media=False)
    t['media_huge_nup16'] = ticket(media_feature('psk:CustomMediaSize', '2000000000', '2000000000') + nup('16'), media=False)
    t['media_huge_poster'] = ticket(media_feature('psk:CustomMediaSize', '2000000000', '1') + poster('4'), media=False)
    t['unknown_opts'] = ticket('<psf:Feature name="psk:Frobnicate"><psf:Option name="psk:Yes"/></psf:Feature>'
                               '<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Sideways"/></psf:Feature>')
    t['no_ns'] = ticket(nup('4'), ns=False)
    t['no_ns_nomedia'] = ticket('', ns=False, media=False)
    t['dup_features'] = ticket(nup('4') + nup('9') + poster('4') + booklet())
    t['dup_media'] = ticket(media_feature('psk:ISOA5', '0', '0'))
    t['nup_and_poster'] = ticket(nup('4') + poster('4'))
    t['nup_and_booklet'] = ticket(nup('2') + booklet())
    t['poster_and_booklet'] = ticket(poster('4') + booklet())
    t['param_chain_50'] = ticket(param_chain(50))
    t['param_self'] = ticket('<psf:ParameterInit name="psk:P0"><psf:ParameterRef name="psk:P0"/></psf:ParameterInit>'
                             + param_chain(0))
    t['param_missing'] = ticket(param_chain(0).replace('psk:P0', 'psk:Nope'))
    for v in ['0', '-1', '2000000000', 'abc', '99999999999']:
        t['gutter_' + v] = ticket(gutter(v))
    # The driver's private gutter switch on: the layout filter wraps each page
    # alone on its sheet instead of passing it on.
    for v in ['10000', '0', '2000000000']:
        t['gutter_on_' + v] = ticket(gutter_on(v))
    t['mirror_w'] = ticket('<psf:Feature name="psk:PageMirrorImage"><psf:Option name="psk:MirrorImageWidth"/></psf:Feature>')
    t['mirror_h_landscape'] = ticket('<psf:Feature name="psk:PageMirrorImage"><psf:Option name="psk:MirrorImageHeight"/></psf:Feature>'
                                     '<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:ReverseLandscape"/></psf:Feature>')
    t['orient_landscape_nup2'] = ticket('<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Landscape"/></psf:Feature>' + nup('2'))
    t['deep_feature'] = ticket('<psf:Feature name="psk:A">' * 300 + '</psf:Feature>' * 300)
    t['truncated'] = ticket(nup('4'))[:300]
    t['empty'] = ''
    t['garbage'] = '\x00\xff\xfe garbage <<<'
    t['entities'] = ('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
                     '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">'
                     '<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">]>'
                     + ticket(nup('&f;'))[len('<?xml version="1.0" encoding="UTF-8"?>'):])
    t['xxe'] = ('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                + ticket(nup('&e;'))[len('<?xml version="1.0" encoding="UTF-8"?>'):])
    return t

NUMS = ['1e308', '-1e308', '1e400', 'NaN', 'nan', 'Infinity', '-INF', '', '-5', '0', '-0', '99999999999999999999999',
        '1,2', ' ', '0x10', '1e-320', '3.4e38']
TRANSFORMS = ['NaN,0,0,1,0,0', '1e308,0,0,1e308,1e308,1e308', '0,0,0,0,0,0', '1,0,0', '', 'abc', '1,0,0,1,0,0,7',
              'Infinity,0,0,1,0,0', '1,0,0,1,1e400,0']
GEOMS = ['M 0,0 L NaN,NaN Z', 'M 1e308,1e308 L -1e308,1e308 Z', '', 'Z', 'M', 'M 0,0 L', 'F1 M 0,0 L 1e400,0 Z', 'M 0,0 ' + 'L 1,1 ' * 20000]

def mutate_page(page, rng, kind):
    s = page
    if kind == 'width':
        v = rng.choice(NUMS)
        s = re.sub(r' Width="[^"]*"', ' Width="%s"' % v, s, count=1)
    elif kind == 'height':
        v = rng.choice(NUMS)
        s = re.sub(r' Height="[^"]*"', ' Height="%s"' % v, s, count=1)
    elif kind == 'nowh':
        s = re.sub(r' Width="[^"]*"', '', s, count=1)
    elif kind == 'bleed':
        v = ','.join(rng.choice(NUMS + ['10', '-10']) for _ in range(rng.choice([4, 4, 3, 5])))
        attr = rng.choice(['BleedBox', 'ContentBox'])
        s = s.replace('<FixedPage ', '<FixedPage %s="%s" ' % (attr, v), 1)
    elif kind == 'transform':
        v = rng.choice(TRANSFORMS)
        s = s.replace('<Path ', '<Path RenderTransform="%s" ' % v, 1)
        s = s.replace('<Glyphs ', '<Glyphs RenderTransform="%s" ' % v, 1)
    elif kind == 'clip':
        v = rng.choice(GEOMS)
        s = s.replace('<Path ', '<Path Clip="%s" ' % v, 1)
    elif kind == 'data':
        v = rng.choice(GEOMS)
        s = re.sub(r'Data="[^"{]*"', 'Data="%s"' % v, s, count=1)
    elif kind == 'nest':
        d = rng.choice([100, 1000, 5000, 50000])
        inner = '<Canvas>' * d + '<Path Data="M 0,0 L 10,10" Stroke="#FF000000"/>' + '</Canvas>' * d
        s = s.replace('</FixedPage>', inner + '</FixedPage>')
    elif kind == 'nestedpage':
        s = s.replace('</FixedPage>', '<Canvas><FixedPage Width="10" Height="10"><Path Data="M 0,0 L 1,1"/>'
                      '</FixedPage></Canvas></FixedPage>')
    elif kind == 'unknown':
        s = s.replace('</FixedPage>', '<Frob a="1"><Bar/></Frob><x:Thing xmlns:x="urn:x"/></FixedPage>')
    elif kind == 'prefixed':
        s = s.replace('<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06"',
                      '<p:FixedPage xmlns:p="http://schemas.microsoft.com/xps/2005/06"', 1).replace('</FixedPage>', '</p:FixedPage>')
    elif kind == 'entities':
        s = '<?xml version="1.0"?><!DOCTYPE FixedPage [<!ENTITY a "aaaaaaaaaaaaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">]>' + \
            s.replace('xml:lang="en-US"', 'xml:lang="&g;"', 1)
    elif kind == 'xxe':
        s = '<?xml version="1.0"?><!DOCTYPE FixedPage [<!ENTITY e SYSTEM "file:///etc/passwd">]>' + \
            s.replace('xml:lang="en-US"', 'xml:lang="&e;"', 1)
    elif kind == 'truncate':
        s = s[:rng.randrange(1, max(2, len(s)))]
    elif kind == 'nonutf8':
        b = s.encode()
        i = rng.randrange(len(b))
        return b[:i] + bytes([rng.choice([0xff, 0xc3, 0x80, 0xfe, 0x00, 0xed])]) + b[i:]
    elif kind == 'utf16':
        return s.encode('utf-16')
    elif kind == 'empty':
        s = ''
    elif kind == 'rootwrong':
        s = '<FixedDocument xmlns="http://schemas.microsoft.com/xps/2005/06"/>'
    elif kind == 'hugeattr':
        s = s.replace('xml:lang="en-US"', 'xml:lang="%s"' % ('x' * 2000000), 1)
    elif kind == 'manyattrs':
        s = s.replace('<Path ', '<Path ' + ' '.join('a%d="1"' % i for i in range(5000)) + ' ', 1)
    elif kind == 'resref':
        s = re.sub(r'"\{StaticResource [^}]*\}"', '"{StaticResource Nope}"', s)
        s = s.replace('Fill="#FF000000"', 'Fill="{StaticResource}"', 1)
    elif kind == 'resloop':
        s = s.replace('<SolidColorBrush x:Key="Accent" Color="#FF1E6FD9"/>',
                      '<VisualBrush x:Key="Accent" Visual="{StaticResource Accent}"/>')
    elif kind == 'badimage':
        s = s.replace('ImageSource="../../../Resources/Images/checker.png"', 'ImageSource="../../../../../../etc/passwd"')
        s = s.replace('FontUri="/Resources', 'FontUri="../../../../..', 1)
    elif kind == 'badcolor':
        s = s.replace('#FF000000', rng.choice(['#', '#G', 'sc#NaN,1,1', 'ContextColor ', 'sc#1e400,0,0,0', '#FFFFFFFFFFFF']), 1)
    elif kind == 'glyphs':
        s = s.replace('FontRenderingEmSize="28"', 'FontRenderingEmSize="%s"' % rng.choice(NUMS), 1)
        s = s.replace('OriginX="72"', 'OriginX="%s"' % rng.choice(NUMS), 1)
    elif kind == 'mixed':
        for k in rng.sample(['width', 'height', 'bleed', 'transform', 'clip', 'data', 'glyphs'], 3):
            s = mutate_page(s, rng, k).decode('utf-8', 'surrogatepass')
    return s.encode('utf-8', 'surrogatepass') if isinstance(s, str) else s

PAGE_KINDS = ['width', 'height', 'nowh', 'bleed', 'transform', 'clip', 'data', 'nest', 'nestedpage', 'unknown', 'prefixed', 'entities',
              'xxe', 'truncate', 'nonutf8', 'utf16', 'empty', 'rootwrong', 'hugeattr', 'manyattrs', 'resref', 'resloop',
              'badimage', 'badcolor', 'glyphs', 'mixed']

def rezip(src, dst, replace=None, drop=None, extra=None):
    with zipfile.ZipFile(src) as zi, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as zo:
        for info in zi.infolist():
            if drop and info.filename in drop:
                continue
            data = zi.read(info.filename)
            if replace and info.filename in replace:
                data = replace[info.filename]
            zo.writestr(info, data)
        for n, d in (extra or {}).items():
            zo.writestr(n, d)

def page_names(src):
    with zipfile.ZipFile(src) as z:
        return [n for n in z.namelist() if n.endswith('.fpage')]

def structural_variants(src, rng, out, base):
    """Structure damage: fdoc/fdseq/rels/content types."""
    vs = []
    with zipfile.ZipFile(src) as z:
        names = z.namelist()
        fdocs = [n for n in names if n.endswith('.fdoc')]
    muts = {
        'fdoc_badsrc': lambda d: d.replace(b'Source="', b'Source="../../../../x', 1),
        'fdoc_empty': lambda d: b'',
        'fdoc_dupsrc': lambda d: d.replace(b'</FixedDocument>', re.search(rb'<PageContent[^>]*/?>(</PageContent>)?', d).group(0) * 3 + b'</FixedDocument>') if re.search(rb'<PageContent[^>]*/?>', d) else d,
        'fdoc_nopages': lambda d: re.sub(rb'<PageContent.*?(/>|</PageContent>)', b'', d, flags=re.S),
        'fdoc_wh': lambda d: d.replace(b'<PageContent ', b'<PageContent Width="-1e400" Height="NaN" '),
        'fdoc_selfsrc': lambda d: re.sub(rb'Source="[^"]*"', b'Source="FixedDocument.fdoc"', d, count=1),
    }
    for k, f in muts.items():
        rep = {}
        with zipfile.ZipFile(src) as z:
            for n in fdocs:
                rep[n] = f(z.read(n))
        p = os.path.join(out, '%s_%s.xps' % (base, k))
        rezip(src, p, replace=rep)
        vs.append(p)
    with zipfile.ZipFile(src) as z:
        seq = z.read('FixedDocumentSequence.fdseq')
        ct = z.read('[Content_Types].xml')
        rels = z.read('_rels/.rels')
    for k, rep in {
        'seq_loop': {'FixedDocumentSequence.fdseq': re.sub(rb'Source="[^"]*"', b'Source="/FixedDocumentSequence.fdseq"', seq)},
        'seq_empty': {'FixedDocumentSequence.fdseq': b'<FixedDocumentSequence xmlns="http://schemas.microsoft.com/xps/2005/06"/>'},
        'ct_empty': {'[Content_Types].xml': b''},
        'ct_nodefault': {'[Content_Types].xml': re.sub(rb'<Default[^>]*/>', b'', ct)},
        'rels_none': {'_rels/.rels': b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>'},
        'rels_bad': {'_rels/.rels': rels.replace(b'Target="', b'Target="../../', 1)},
    }.items():
        p = os.path.join(out, '%s_%s.xps' % (base, k))
        rezip(src, p, replace=rep)
        vs.append(p)
    # A resource a page uses that its relationships no longer declare: the
    # part stays in the package, so the output must keep it too.
    with zipfile.ZipFile(src) as z:
        page_rels = [n for n in z.namelist() if n.endswith('.fpage.rels')]
        rep = {n: re.sub(rb'<Relationship [^>]*required-resource[^>]*/>', b'', z.read(n)) for n in page_rels}
    p = os.path.join(out, '%s_undeclared.xps' % base)
    rezip(src, p, replace=rep)
    vs.append(p)
    # Raw byte damage of the ZIP.
    raw = open(src, 'rb').read()
    for i in range(RAW_COUNT):
        b = bytearray(raw)
        mode = i % 4
        if mode == 0:
            b = b[:rng.randrange(len(b))]
        elif mode == 1:
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif mode == 2:
            # Damage the central directory.
            cd = raw.rfind(b'PK\x01\x02')
            j = rng.randrange(max(1, cd - 2000), len(b))
            b[j] ^= 0xff
        else:
            # Damage near a local header of a page.
            idx = [m.start() for m in re.finditer(rb'PK\x03\x04', raw)]
            j = rng.choice(idx) + rng.randrange(4, 40)
            b[j] = rng.randrange(256)
        p = os.path.join(out, '%s_raw%d.xps' % (base, i))
        open(p, 'wb').write(bytes(b))
        vs.append(p)
    # Duplicate entry names and huge declared sizes.
    p = os.path.join(out, '%s_dupentry.xps' % base)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        rezip(src, p, extra={page_names(src)[0]: b'<FixedPage/>'})
    vs.append(p)
    p = os.path.join(out, '%s_bomb.xps' % base)
    rezip(src, p, replace={page_names(src)[0]: b'<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="100" Height="100">' + b' ' * 300_000_000 + b'</FixedPage>'})
    vs.append(p)
    return vs

def draws(path):
    """None when mutool draws the file, else its complaint."""
    try:
        r = subprocess.run(['mutool', 'draw', '-r', '24', '-o', '/dev/null', path], capture_output=True, text=True,
                           errors='replace', timeout=120)
    except subprocess.TimeoutExpired:
        return 'mutool timed out'
    if r.returncode != 0 or 'error' in r.stderr.lower():
        return r.stderr.strip().replace('\n', ' | ')[:300] or 'mutool failed'
    return None

PAGE_NAMESPACES = ('http://schemas.microsoft.com/xps/2005/06', 'http://schemas.openxps.org/oxps/v1.0')
REFERENCE_ATTRIBUTES = ('FontUri', 'ImageSource', 'Source', 'Profile')

def resolve(base, ref):
    """The part name a reference in part `base` names, None for one that names no part."""
    if not ref or ref[0] in '{#' or re.match(r'^[A-Za-z][A-Za-z0-9+.-]*:', ref):
        return None
    ref = re.split(r'[#?]', ref)[0]
    path = ref if ref.startswith('/') else base.rsplit('/', 1)[0] + '/' + ref
    parts = []
    for seg in path.split('/'):
        if seg == '..':
            if parts:
                parts.pop()
        elif seg and seg != '.':
            parts.append(seg)
    return '/' + '/'.join(parts) if parts else None

def page_references(root, name):
    refs = set()
    for el in root.iter():
        for key, value in el.attrib.items():
            if key in REFERENCE_ATTRIBUTES:
                r = resolve(name, value)
            elif value.startswith('ContextColor '):
                r = resolve(name, value.split(' ')[1] if len(value.split(' ')) > 1 else '')
            else:
                continue
            if r:
                refs.add(r)
    return refs

def tree(root):
    """Element names and attributes, page namespaces made one, character data left out."""
    name = root.tag
    for ns in PAGE_NAMESPACES:
        name = name.replace('{%s}' % ns, '{xps}')
    return (name, sorted(root.attrib.items()), [tree(c) for c in root])

def package_oracles(inp, out, filters):
    """None when the output keeps what the input had, else what it lost."""
    import xml.etree.ElementTree as ET
    try:
        with zipfile.ZipFile(inp) as zi:
            in_names = {'/' + n for n in zi.namelist()}
            in_pages = {'/' + n: zi.read(n) for n in zi.namelist() if n.endswith('.fpage')}
    except Exception:
        return None  # the reader accepted what Python's zipfile does not: nothing to compare with
    with zipfile.ZipFile(out) as zo:
        out_names = {'/' + n for n in zo.namelist()}
        for n in zo.namelist():
            if not n.endswith('.fpage'):
                continue
            try:
                root = ET.fromstring(zo.read(n))
            except ET.ParseError as e:
                if '/' + n in in_pages:
                    try:
                        ET.fromstring(in_pages['/' + n])
                    except ET.ParseError:
                        continue  # came in broken and was passed on as it came
                return 'NOT_WELL_FORMED:/%s %s' % (n, e)
            for ref in sorted(page_references(root, '/' + n)):
                if ref in in_names and ref not in out_names:
                    return 'LOST_PART:/%s refers to %s' % (n, ref)
            # The order filter alone never rewrites a page it passes on.
            if filters == 'order' and '/' + n in in_pages:
                try:
                    before = tree(ET.fromstring(in_pages['/' + n]))
                except ET.ParseError:
                    continue
                if before != tree(root):
                    return 'TREE_CHANGED:/%s' % n
    return None

def classify(rc, inp, out, err, filters=''):
    if 'AddressSanitizer' in err or 'LeakSanitizer' in err or 'runtime error:' in err or 'UndefinedBehaviorSanitizer' in err:
        return 'SANITIZER'
    if rc < 0 or rc >= 128:
        return 'CRASH'
    if rc == 0:
        if not os.path.exists(out):
            return 'NO_OUTPUT_ON_SUCCESS'
        lost = package_oracles(inp, out, filters)
        if lost:
            return lost
        complaint = draws(out)
        if complaint is None:
            return 'OK'
        if 'cannot find page 0' in complaint:
            return 'EMPTY_JOB'
        if draws(inp) is not None:
            return 'INPUT_BROKEN'  # passed on as it came
        return 'MUTOOL:' + complaint
    if os.path.exists(out):
        return 'OUTPUT_ON_FAILURE'
    lines = [l for l in err.strip().splitlines() if l.strip()]
    if len(lines) != 1:
        return 'MULTILINE_ERROR'
    return 'FAIL_CLEAN'

def run(job):
    inp, tk, filters, printer, tag, outdir = job
    out = os.path.join(outdir, 'out', tag + '.xps')
    if os.path.exists(out):
        os.remove(out)
    cmd = [PROGRAM, '-q', '--filters', filters]
    if printer:
        # A named example printer is the build's copy, beside bin/, with the example driver in it.
        build = os.path.dirname(os.path.dirname(PROGRAM))
        cmd += ['--printer', printer if os.path.isabs(printer) else os.path.join(build, 'printers', printer)]
    if tk:
        cmd += ['--ticket', tk]
    cmd += [inp, '-o', out]
    env = dict(os.environ, ASAN_OPTIONS='detect_leaks=1:abort_on_error=0:allocator_may_return_null=1',
               UBSAN_OPTIONS='print_stacktrace=1')
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, errors='replace', timeout=JOB_TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        return tag, 'TIMEOUT', None, cmd, ''
    res = classify(r.returncode, inp, out, r.stderr, filters)
    err = r.stderr
    rc = r.returncode
    if res in PASSING:
        if os.path.exists(out):
            os.remove(out)
    return tag, res, rc, cmd, err[-4000:]

JOB_TIMEOUT = 90
RAW_COUNT = 40
PASSING = ('OK', 'FAIL_CLEAN', 'EMPTY_JOB', 'INPUT_BROKEN')

PROFILES = {
    'margins_huge': '[MediaSize.ISOA4]\nWidth=210000\nHeight=297000\nMargins=100000,100000,100000,100000\n',
    'margins_neg': '[MediaSize.ISOA4]\nWidth=210000\nHeight=297000\nMargins=-5000\n',
    'size_huge': '[MediaSize.ISOA4]\nWidth=2147483647\nHeight=2147483647\nMargins=0\n',
    'size_tiny': '[MediaSize.ISOA4]\nWidth=1\nHeight=1\nMargins=0\n',
    'size_zero': '[MediaSize.ISOA4]\nWidth=0\nHeight=0\n',
    'defmargins_huge': '[Capabilities]\nDefaultMargins=2147483647\n',
    'defmargins_odd': '[Capabilities]\nDefaultMargins=1,2,3\n',
    'rotation_bad': '[PropertyBag]\nLandscapeRotation=12345\nDataTimeID=a,b,,\n',
    'rotation_negative': '[PropertyBag]\nLandscapeRotation=-90\n',
    'rotation_text': '[PropertyBag]\nLandscapeRotation=ninety\n',
    'extra_bad': '[Capabilities]\nExtra=extra.xml\n',
    'default_ticket_hostile': '[Printer]\nDefaultTicket=default.xml\n',
}

HOSTILE = NUMS + ['2147483647', '-2147483648', '4294967296', '0.0000001', '1e10', '-1e10', '7', '3']

def mutate_text(text, n, rng):
    """n random edits: a number made hostile, an empty element dropped or repeated, a name swapped."""
    for _ in range(n):
        op = rng.randrange(6)
        if op <= 2:
            nums = list(re.finditer(r'-?\d+(\.\d+)?', text))
            if nums:
                m = rng.choice(nums)
                text = text[:m.start()] + rng.choice(HOSTILE) + text[m.end():]
        elif op <= 4:
            tags = list(re.finditer(r'<[A-Za-z][^<>]*/>', text))
            if tags:
                m = rng.choice(tags)
                text = text[:m.start()] + (m.group(0) * rng.choice([2, 3, 50]) if op == 4 else '') + text[m.end():]
        else:
            names = list(re.finditer(r'name="[^"]*"', text))
            if names:
                m = rng.choice(names)
                text = text[:m.start()] + rng.choice(names).group(0) + text[m.end():]
    return text

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build folder holding bin/xpsfilter (relative to the source tree)')
    ap.add_argument('--out', default='/tmp/fuzz-chain', help='work folder (emptied first)')
    ap.add_argument('--kinds', default='ticket,page,zip,profile,random')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--pages', type=int, default=3, help='variants per page-markup kind and sample')
    ap.add_argument('--random', type=int, default=200, help='randomly mutated jobs')
    ap.add_argument('--jobs', type=int, default=4, help='runs at once')
    args = ap.parse_args()
    global PROGRAM
    PROGRAM = os.path.join(ROOT, args.build, 'bin', 'xpsfilter')
    if not os.path.exists(PROGRAM):
        sys.exit('no program at ' + PROGRAM)
    kinds = set(args.kinds.split(','))
    rng = random.Random(args.seed)
    out = args.out
    shutil.rmtree(out, ignore_errors=True)
    for d in ('in', 'out', 'tk', 'printers'):
        os.makedirs(os.path.join(out, d))
    jobs = []
    chains = ['layout,finish,order', 'layout', 'finish', 'order', 'layout,prep,finish,order']
    samples = ['sample.xps', 'pages6.xps', 'sample-oxps.xps']
    printers = ['standard', 'full-bleed', 'no-imageable-size', None]
    tks = tickets()
    tkpaths = {}
    for k, v in tks.items():
        p = os.path.join(out, 'tk', k + '.xml')
        open(p, 'w', encoding='utf-8', errors='surrogateescape').write(v)
        tkpaths[k] = p
    if 'ticket' in kinds:
        for k, p in tkpaths.items():
            for s in ['pages6.xps', 'sample.xps']:
                for ch in ['layout,finish,order', 'finish', 'order']:
                    jobs.append((os.path.join(EX, s), p, ch, rng.choice(printers),
                                 'tk_%s_%s_%s' % (k, s[:-4], ch.replace(',', '+')), out))
            # The same ticket as a page, document or job ticket inside the package.
            src = os.path.join(EX, 'sample.xps')
            for part in ['Documents/1/Metadata/Page1_PT.xml', 'Documents/1/Metadata/Doc_PT.xml', 'Metadata/Job_PT.xml']:
                tag = 'pt_%s_%s' % (k, part.split('/')[-1][:-4])
                p2 = os.path.join(out, 'in', tag + '.xps')
                rezip(src, p2, replace={part: tks[k].encode('utf-8', 'surrogateescape')})
                jobs.append((p2, None, 'layout,prep,finish,order', 'standard', tag, out))
        # Booklets, N-up and posters with odd page counts.
        for count in [1, 3, 5]:
            src = os.path.join(EX, 'pages6.xps')
            p = os.path.join(out, 'in', 'pages%d.xps' % count)
            with zipfile.ZipFile(src) as z:
                fdoc = z.read('Documents/1/FixedDocument.fdoc').decode()
            for pc in re.findall(r'<PageContent[^>]*/>|<PageContent.*?</PageContent>', fdoc, re.S)[count:]:
                fdoc = fdoc.replace(pc, '')
            rezip(src, p, replace={'Documents/1/FixedDocument.fdoc': fdoc.encode()})
            for tk in ['booklet_Booklet_TwoSidedShortEdge', 'booklet_BookletReverseFlip_TwoSidedShortEdge', 'nup_3',
                       'poster_8', 'nup_16', 'booklet_Booklet_Manual']:
                jobs.append((p, tkpaths[tk], 'layout,finish,order', 'standard', 'odd%d_%s' % (count, tk), out))
    if 'page' in kinds:
        for s in samples:
            src = os.path.join(EX, s)
            pages = page_names(src)
            for kind in PAGE_KINDS:
                for i in range(args.pages):
                    name = rng.choice(pages)
                    with zipfile.ZipFile(src) as z:
                        page = z.read(name).decode('utf-8')
                    tag = 'pg_%s_%s_%d' % (s[:-4], kind, i)
                    p = os.path.join(out, 'in', tag + '.xps')
                    rezip(src, p, replace={name: mutate_page(page, rng, kind)})
                    # Through the chains that rewrite pages, and one chosen at random.
                    for tk, ch in [('mirror_w', 'finish'), ('nup_4', 'layout'), ('gutter_on_10000', 'layout'),
                                   ('booklet_Booklet_TwoSidedShortEdge', 'layout,finish,order'),
                                   (rng.choice([None, 'poster_4', 'nup_2', 'mirror_h_landscape']), chains[i % len(chains)])]:
                        jobs.append((p, tkpaths.get(tk), ch, rng.choice(printers[:3]), '%s_%s' % (tag, tk), out))
    if 'zip' in kinds:
        for s in samples:
            for p in structural_variants(os.path.join(EX, s), rng, os.path.join(out, 'in'), s[:-4]):
                tag = 'zip_' + os.path.basename(p)[:-4]
                jobs.append((p, tkpaths[rng.choice(['nup_4', 'booklet_Booklet_TwoSidedShortEdge', 'poster_4', 'mirror_w'])],
                             'layout,finish,order', 'standard', tag, out))
    if 'profile' in kinds:
        for k, body in PROFILES.items():
            d = os.path.join(out, 'printers', k)
            os.makedirs(d)
            ini = body if body.startswith('[Printer]') else '[Printer]\nName=Hostile\n' + body
            ini = ini.replace('[Printer]\nDefaultTicket', '[Printer]\nName=Hostile\nDefaultTicket')
            open(os.path.join(d, 'printer.ini'), 'w').write(ini)
            open(os.path.join(d, 'extra.xml'), 'w').write(
                '<psf:Property name="psk:PageImageableSize"><psf:Property name="psk:ImageableSizeWidth">'
                '<psf:Value>abc</psf:Value></psf:Property></psf:Property><unclosed>')
            open(os.path.join(d, 'default.xml'), 'w').write(tks['nup_2000000000'])
            for tk in ['nup_4', 'poster_4', 'booklet_Booklet_TwoSidedShortEdge', 'mirror_h_landscape', None]:
                jobs.append((os.path.join(EX, 'pages6.xps'), tkpaths.get(tk), 'layout,prep,finish,order', d,
                             'pr_%s_%s' % (k, tk), out))
    if 'random' in kinds:
        good = [k for k in tks if not k.startswith(('empty', 'garbage', 'truncated', 'entities', 'xxe'))]
        for i in range(args.random):
            s = rng.choice(samples)
            src = os.path.join(EX, s)
            with zipfile.ZipFile(src) as z:
                parts = [n for n in z.namelist() if n.endswith(('.fpage', '.xml', '.fdoc', '.dict', '.fdseq', '.rels'))]
                rep = {n: mutate_text(z.read(n).decode('utf-8'), rng.randint(1, 6), rng).encode()
                       for n in rng.sample(parts, rng.randint(1, 3))}
            tag = 'rnd_%d' % i
            p = os.path.join(out, 'in', tag + '.xps')
            rezip(src, p, replace=rep)
            tkp = os.path.join(out, 'tk', tag + '.xml')
            open(tkp, 'w').write(mutate_text(tks[rng.choice(good)], rng.randint(0, 4), rng))
            jobs.append((p, tkp, rng.choice(chains), rng.choice(printers), tag, out))
    print('%d jobs' % len(jobs), flush=True)
    results = []
    with ThreadPoolExecutor(args.jobs) as ex:
        for tag, res, rc, cmd, err in ex.map(run, jobs):
            results.append({'tag': tag, 'res': res, 'rc': rc, 'cmd': cmd, 'err': err})
            if res not in PASSING:
                print('FINDING %s: %s (exit %s)\n  %s\n  %s' % (tag, res, rc, ' '.join(cmd),
                                                               err.strip()[-2500:].replace('\n', '\n  ')), flush=True)
    json.dump(results, open(os.path.join(out, 'results.json'), 'w'), indent=1)
    print('summary:', dict(collections.Counter(r['res'].split(':')[0] for r in results)))
    return 1 if any(r['res'] not in PASSING for r in results) else 0

if __name__ == '__main__':
    sys.exit(main())
