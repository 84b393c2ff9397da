#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the
sample jobs, ghostscript's job, the example tickets and printer profiles.

Seeds stay small: font and image parts are cut to their first bytes (no
target decodes them), ghostscript's pages to their first elements. Run it
again after changing a sample; the files it writes are committed.

    python3 fuzz/make_seeds.py
"""
import io, os, re, shutil, struct, sys, zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EX = os.path.join(ROOT, 'examples')
CORPUS = os.path.join(HERE, 'corpus')
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
import importlib.util
spec = importlib.util.spec_from_file_location('fuzzchain', os.path.join(ROOT, 'scripts', 'fuzz-chain.py'))
fc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fc)

XPS = 'http://schemas.microsoft.com/xps/2005/06'
BIG = ('.odttf', '.ttf', '.png', '.jpg', '.tif', '.icc', '.wdp')


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def parts_of(path, keep=None):
    """The package's parts as (name, bytes), large binary parts cut short."""
    out = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.filename.endswith('/'):
                continue
            data = z.read(info.filename)
            if info.filename.endswith(BIG):
                data = data[:96]
            if info.filename.endswith('.fpage') and len(data) > 6000:
                data = cut_page(data.decode('utf-8')).encode('utf-8')
            if keep is None or keep(info.filename):
                out.append((info.filename, data))
    return out


def cut_page(page, limit=5000):
    """The page's start tag and its first elements, closed again."""
    root_end = page.index('>') + 1
    body = page[root_end:]
    # Lines of ghostscript's pages are whole elements; keep whole lines.
    kept, size, open_canvas = [], 0, 0
    for line in body.splitlines(True):
        if size + len(line) > limit:
            break
        kept.append(line)
        size += len(line)
        open_canvas += line.count('<Canvas') - line.count('</Canvas>') - len(re.findall(r'<Canvas[^>]*/>', line))
    text = page[:root_end] + ''.join(kept)
    return text + '</Canvas>' * max(open_canvas, 0) + '</FixedPage>'


def part_list(parts, preamble=''):
    text = preamble
    for name, data in parts:
        text += '== ' + name + '\n' + data.decode('latin-1') + '\n'
    return text.encode('latin-1')


def minimal(page, resources=(), page_rels_extra='', oxps=False):
    """A one-page package around the page markup."""
    ns = 'http://schemas.openxps.org/oxps/v1.0' if oxps else XPS
    rel = 'http://schemas.openxps.org/oxps/v1.0/fixedrepresentation' if oxps else \
        'http://schemas.microsoft.com/xps/2005/06/fixedrepresentation'
    page = page.replace(XPS, ns)
    res_type = 'http://schemas.openxps.org/oxps/v1.0/required-resource' if oxps else \
        'http://schemas.microsoft.com/xps/2005/06/required-resource'
    rels = ''.join('<Relationship Id="R%d" Type="%s" Target="%s"/>' % (i, res_type, name)
                   for i, (name, _) in enumerate(resources))
    parts = [
        ('[Content_Types].xml',
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
         '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
         '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
         '<Default Extension="odttf" ContentType="application/vnd.ms-package.obfuscated-opentype"/>'
         '<Default Extension="png" ContentType="image/png"/>'
         '<Default Extension="icc" ContentType="application/vnd.ms-color.iccprofile"/>'
         '<Default Extension="dict" ContentType="application/vnd.ms-package.xps-resourcedictionary+xml"/>'
         '<Default Extension="xml" ContentType="application/vnd.ms-printing.printticket+xml"/></Types>'),
        ('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                        '<Relationship Id="R0" Type="%s" Target="/FixedDocumentSequence.fdseq"/></Relationships>' % rel),
        ('FixedDocumentSequence.fdseq', '<FixedDocumentSequence xmlns="%s"><DocumentReference '
                                        'Source="/Documents/1/FixedDocument.fdoc"/></FixedDocumentSequence>' % ns),
        ('Documents/1/FixedDocument.fdoc', '<FixedDocument xmlns="%s"><PageContent Source="Pages/1.fpage"/>'
                                           '</FixedDocument>' % ns),
        ('Documents/1/Pages/1.fpage', page),
    ]
    if rels or page_rels_extra:
        parts.append(('Documents/1/Pages/_rels/1.fpage.rels',
                      '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' + rels +
                      page_rels_extra + '</Relationships>'))
    for name, data in resources:
        parts.append((name.lstrip('/'), data))
    return [(n, d.encode('utf-8') if isinstance(d, str) else d) for n, d in parts]


def zip_bytes(parts):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in parts:
            z.writestr(name, data)
    return buffer.getvalue()


GUID_FONT = '0C1B2A3D-4E5F-6071-8293-A4B5C6D7E8F9.odttf'
PNG = bytes.fromhex('89504e470d0a1a0a0000000d4948445200000001000000010806000000'
                    '1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082')

# Pages that reach the rewriters' corners: the cases earlier fuzzing found.
SMALL = ('<FixedPage xmlns="%s" Width="816" Height="1056" xml:lang="en-US">'
         '<Path Data="M 0,0 L 100,100" Stroke="#FF000000"/></FixedPage>' % XPS)
PAGES = {
    'small': SMALL,
    'resources': '<FixedPage xmlns="%s" xmlns:x="http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key" '
                 'Width="816" Height="1056" BleedBox="-10,-10,836,1076" ContentBox="10,10,796,1036">'
                 '<FixedPage.Resources><ResourceDictionary Source="../Resources/r.dict"/></FixedPage.Resources>'
                 '<Glyphs FontUri="../Resources/f.odttf" UnicodeString="a&amp;b" OriginX="1" OriginY="2" '
                 'FontRenderingEmSize="12" Fill="ContextColor ../Resources/p.icc 1,0.5,0.5,0.5"/>'
                 '<Path Data="M 0,0 L 9,9 Z"><Path.Fill><ImageBrush ImageSource="../Resources/i.png" '
                 'Viewbox="0,0,1,1" Viewport="0,0,9,9" ViewboxUnits="Absolute" ViewportUnits="Absolute"/>'
                 '</Path.Fill></Path></FixedPage>' % XPS,
    'prefixed': '<p:FixedPage xmlns:p="%s" Width="816" Height="1056"><p:FixedPage.Resources><p:ResourceDictionary/>'
                '</p:FixedPage.Resources><p:Path Data="M 0,0 L 1,1"/></p:FixedPage>' % XPS,
    'nested': '<FixedPage xmlns="%s" Width="816" Height="1056"><Canvas><FixedPage Width="1" Height="1">'
              '<Path Data="M 0,0 L 1,1"/></FixedPage></Canvas></FixedPage>' % XPS,
    'foreign': '<FixedPage xmlns="%s" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
               'xmlns:z="urn:z" Width="816" Height="1056" z:extra="1"><z:Thing a="&lt;"/><mc:AlternateContent>'
               '<mc:Choice Requires="z"><z:More/></mc:Choice></mc:AlternateContent></FixedPage>' % XPS,
    'noroot': '<Canvas xmlns="%s"><Path Data="M 0,0 L 1,1"/></Canvas>' % XPS,
    'unsized': '<FixedPage xmlns="%s"><Canvas RenderTransform="1,0,0,1,5,5"/></FixedPage>' % XPS,
    'entities': '<?xml version="1.0"?><!DOCTYPE FixedPage [<!ENTITY a "x&amp;y">]>'
                '<FixedPage xmlns="%s" Width="10" Height="10" xml:lang="&a;"/>' % XPS,
}


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    # Pages: the sample jobs' (both namespaces), ghostscript's cut short, and the corner cases.
    pages = dict(PAGES)
    for sample in ('sample.xps', 'sample-oxps.xps', 'pages6.xps', 'gs-job.xps'):
        for name, data in parts_of(os.path.join(EX, sample), keep=lambda n: n.endswith('.fpage'))[:3]:
            pages['%s-%s' % (sample[:-4], name.replace('/', '-'))] = data.decode('utf-8')
    for key, page in pages.items():
        write('finisher_page', key + '-turn', bytes([0x35]) + page.encode('utf-8'))
        write('finisher_page', key + '-plain', bytes([0x00]) + page.encode('utf-8'))
        write('layout_page', key + '-embed', bytes([0x0f]) + page.encode('utf-8'))
        write('layout_page', key + '-wrap', bytes([0x06]) + page.encode('utf-8'))
        write('sax', key, b'\x12\x34\x56\x78' + page.encode('utf-8'))
        # Scaler byte, then decorations: bits 0-1 the text watermark's kind,
        # bit 2 the image instead, bit 3 a watermark, bit 4 a header/footer.
        write('prep_page', key + '-fit', bytes([0x19, 0x00]) + page.encode('utf-8'))
        write('prep_page', key + '-none', bytes([0x00, 0x00]) + page.encode('utf-8'))
        write('prep_page', key + '-text-stamp', bytes([0x00, 0x18]) + page.encode('utf-8'))
        write('prep_page', key + '-outline-behind', bytes([0x19, 0x09]) + page.encode('utf-8'))
        write('prep_page', key + '-image-stamp', bytes([0x03, 0x1C]) + page.encode('utf-8'))
        write('rip_feed', key, page.encode('utf-8'))
    write('sax', 'utf16', b'\x00\x00\x01\x00' + SMALL.encode('utf-16'))
    write('rip_feed', 'remote-dictionary',
          ('<FixedPage xmlns="%s" Width="10" Height="10"><Canvas><Canvas.Resources><ResourceDictionary '
           'Source="/Resources/d.dict"/></Canvas.Resources><Path Fill="{StaticResource b}" Data="M 0,0"/></Canvas>'
           '</FixedPage>\n==dict\n<ResourceDictionary xmlns="%s" xmlns:x="%s/resourcedictionary-key">'
           '<SolidColorBrush x:Key="b" Color="#FF0000FF"/><ResourceDictionary Source="/Resources/d.dict"/>'
           '</ResourceDictionary>' % (XPS, XPS, XPS)).encode('utf-8'))

    # Tickets: the examples', the hostile ones of the chain fuzzer, a gutter with the private switch on.
    tickets = {'job-ticket': open(os.path.join(EX, 'job-ticket.xml'), 'rb').read(),
               'default-ticket': open(os.path.join(EX, 'printers', 'standard', 'default-ticket.xml'), 'rb').read()}
    hostile = fc.tickets()
    for key in ('nup_4', 'nup_2000000000', 'poster_4', 'booklet_Booklet_TwoSidedShortEdge', 'gutter_2000000000',
                'media_-1_-1', 'mirror_h_landscape', 'param_self', 'dup_features', 'no_ns', 'unknown_opts'):
        tickets[key] = hostile[key].encode('utf-8')
    tickets['gutter_private_on'] = fc.ticket(GUTTER_PRIVATE).encode('utf-8')
    tickets['transverse'] = fc.ticket(TRANSVERSE, media=False).encode('utf-8')
    for key, data in tickets.items():
        write('ticket', key, data)
        write('ticket_default', key, data)
        write('dom', key, b'\x01//psf:Feature[@name="psk:PageMediaSize"]/psf:Option\n' + data)
    for key in ('small', 'resources', 'prefixed'):
        write('dom', 'page-' + key, b'\x02/*\n' + PAGES[key].encode('utf-8'))

    # Printer profiles: the examples and the chain fuzzer's hostile ones.
    for name in sorted(os.listdir(os.path.join(EX, 'printers'))):
        text = open(os.path.join(EX, 'printers', name, 'printer.ini'), 'rb').read()
        text = text.replace(b'DefaultTicket=default-ticket.xml', b'DefaultTicket=default.xml')
        write('profile', name, text)
    for key, body in fc.PROFILES.items():
        write('profile', key, ('[Printer]\nName=Hostile\n' + body).replace('default.xml', 'default.xml'))

    # Packages: small one-page jobs, the two-document sample with its parts cut short.
    resources = [('/Documents/1/Resources/f.odttf', bytes(range(96))), ('/Documents/1/Resources/i.png', PNG),
                 ('/Documents/1/Resources/p.icc', b'\0' * 128),
                 ('/Documents/1/Resources/r.dict', '<ResourceDictionary xmlns="%s"/>' % XPS)]
    packages = {
        'one-page': minimal(SMALL),
        'one-page-oxps': minimal(SMALL, oxps=True),
        'resources': minimal(PAGES['resources'], resources),
        # A resource the page uses but its relationships do not declare.
        'undeclared': minimal(PAGES['resources'], resources[:1]) + [(n.lstrip('/'), d if isinstance(d, bytes) else
                                                                     d.encode()) for n, d in resources[1:]],
        # The font named by a GUID, so it can be restored and the job runs.
        'resources-guid': minimal(PAGES['resources'].replace('f.odttf', GUID_FONT),
                                  [(n.replace('f.odttf', GUID_FONT), d) for n, d in resources]),
        'prefixed': minimal(PAGES['prefixed']),
        'nested': minimal(PAGES['nested']),
        'sample': parts_of(os.path.join(EX, 'sample.xps')),
    }
    for key, parts in packages.items():
        write('package_raw', key, zip_bytes(parts))
        write('package_parts', key, part_list(parts))
        # The chain's first byte chooses the filters (bit 0 layout, 1
        # preparation, 2 finisher, 3 order, 4 rip), the second the ticket (0:
        # the list's preamble, n: the n-th recipe of examples/tickets).
        for mask, filter_name, ticket_key in [(4, 'finish', 'mirror_h_landscape'), (1, 'layout', 'nup_4'),
                                              (8, 'order', 'booklet_Booklet_TwoSidedShortEdge'),
                                              (2, 'prep', 'gutter_private_on'), (15, 'four', 'poster_4'),
                                              (18, 'prep-rip', 'transverse'), (31, 'all', 'nup_4')]:
            write('chain', '%s-%s' % (key, filter_name), bytes([mask, 0]) + part_list(parts))
            write('chain', '%s-%s-ticket' % (key, filter_name),
                  bytes([mask, 0]) + part_list(parts, tickets[ticket_key].decode('latin-1').replace('\n', ' ') + '\n'))
    for key in ('gutter_private_on', 'poster_4', 'transverse'):
        for name in ('resources', 'undeclared', 'nested', 'prefixed'):
            write('chain', '%s-layout-%s' % (name, key),
                  bytes([1, 0]) + part_list(packages[name], tickets[key].decode('latin-1').replace('\n', ' ') + '\n'))
    write('chain', 'sample-finish-transverse',
          bytes([4, 0]) + part_list(packages['sample'], tickets['transverse'].decode().replace('\n', ' ') + '\n'))
    # Every ticket recipe through the four package filters, and with the rip.
    recipes = sorted(n for n in os.listdir(os.path.join(EX, 'tickets')) if n.endswith('.xml'))
    for index, recipe in enumerate(recipes):
        write('chain', 'resources-four-' + recipe[:-4], bytes([15, index + 1]) + part_list(packages['resources-guid']))
        write('chain', 'resources-all-' + recipe[:-4], bytes([31, index + 1]) + part_list(packages['resources-guid']))
        write('chain', 'one-page-all-' + recipe[:-4], bytes([31, index + 1]) + part_list(packages['one-page']))
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(CORPUS) for f in fs)
    print('%d seeds, %d bytes' % (sum(len(fs) for _, _, fs in os.walk(CORPUS)), total))


# A binding gutter with the driver's private gutter switch on: the layout
# filter then wraps each page alone on its sheet.
GUTTER_PRIVATE = ('<psf:Feature name="psk:JobBindAllDocuments"><psf:Option name="psk:BindLeft">'
                  '<psf:ScoredProperty name="psk:BindingGutter"><psf:ParameterRef name="psk:JobBindAllDocumentsGutter"/>'
                  '</psf:ScoredProperty></psf:Option>'
                  '<psf:Feature name="ns0000:BindingGutterControl"><psf:Option name="ns0000:On"/></psf:Feature>'
                  '</psf:Feature><psf:ParameterInit name="psk:JobBindAllDocumentsGutter">'
                  '<psf:Value xsi:type="xsd:integer">10000</psf:Value></psf:ParameterInit>')
# Transverse A5 with the cut-out line: the finisher turns and clips pages.
TRANSVERSE = ('<psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:ISOA5">'
              '<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">148000</psf:Value>'
              '</psf:ScoredProperty><psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">'
              '210000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>'
              '<psf:Property name="ns0000:PageMediaSizeData"><psf:Property name="ns0000:TransverseMode">'
              '<psf:Value xsi:type="xsd:string">On</psf:Value></psf:Property></psf:Property>'
              '<psf:Feature name="psk:PageMirrorImage"><psf:Option name="psk:MirrorImageWidth"/></psf:Feature>'
              '<psf:Feature name="psk:PagePoster"><psf:Option><psf:ScoredProperty name="psk:SheetsPerPage">'
              '<psf:Value xsi:type="xsd:integer">0</psf:Value></psf:ScoredProperty></psf:Option>'
              '<psf:Feature name="ns0000:PagePrintCutOutLine"><psf:Option name="ns0000:On"/></psf:Feature></psf:Feature>')

if __name__ == '__main__':
    main()
