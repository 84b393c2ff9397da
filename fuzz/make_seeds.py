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


# Small images the rip resource target starts from. The JPEGs come from
# libjpeg (gray 4x3; RGB 5x4 with a 40-byte ICC profile; Adobe CMYK 3x2;
# progressive RGB 6x5), the JPEG XR from JxrEncApp (a 4x4 BMP); PNG and TIFF
# are written below.
JPEG_GRAY = bytes.fromhex(
    'ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d283a333d3c'
    '3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffc0000b080003000401011100ffc4001400010000'
    '0000000000000000000000000004ffc4001a100001050100000000000000000000000003000102051522ffda0008010100003f001530e3'
    '9c3e597fffd9'
)
JPEG_RGB_ICC = bytes.fromhex(
    'ffd8ffe000104a46494600010100000100010000ffe200384943435f50524f46494c4500010100070e151c232a31383f464d545b626970'
    '777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d283a'
    '333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb0043011112121815182f1a1a2f634238'
    '426363636363636363636363636363636363636363636363636363636363636363636363636363636363636363636363636363ffc00011'
    '080004000503012200021101031101ffc4001500010100000000000000000000000000000003ffc4001f10000103030500000000000000'
    '00000000020001030405131112315161ffc40014010100000000000000000000000000000005ffc4001911010101010101000000000000'
    '00000000010203000441ffda000c03010002110311003f008c55c76c863c11c6590035decefc00f4fea22227d932ef4a7238c4b9ca9f3b'
    'ffd9'
)
JPEG_CMYK = bytes.fromhex(
    'ffd8ffee000e41646f626500640000000000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d283a333d3c3933'
    '383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffc000140800020003044311004d11005911004b1100ff'
    'c40017000003010000000000000000000000000002030506ffc4001e100002010500030000000000000000000001030002112133b20514'
    '31ffda000e0443004d0059004b00003f00ce3c0bab034ab8a64f7817560695714c27817560695714c6f8a03d2f836b3baa7fffd9'
)
JPEG_PROGRESSIVE = bytes.fromhex(
    'ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d283a333d3c'
    '3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb0043011112121815182f1a1a2f634238426363'
    '636363636363636363636363636363636363636363636363636363636363636363636363636363636363636363636363ffc20011080005'
    '000603012200021101031101ffc4001500010100000000000000000000000000000003ffc4001501010100000000000000000000000000'
    '000203ffda000c0301000210031000000190a8ffc40014100100000000000000000000000000000041ffda00080101000105023fffc400'
    '161100030000000000000000000000000000000141ffda0008010301013f0170ffc4001511010100000000000000000000000000000001'
    'ffda0008010201013f018fffc400171000030100000000000000000000000000001131f0ffda0008010100063f025a1fffc40019100002'
    '030100000000000000000000000011210001b1d1ffda0008010100013f211422963b3fffda000c0301000200030000001003ffc4001811'
    '0002030000000000000000000000000000012161c1ffda0008010301013f109a6ad67fffc4001511010100000000000000000000000000'
    '000100ffda0008010201013f1000b7ffc4001910010002030000000000000000000000000100112141b1ffda0008010100013f1010a306'
    'bbb28ea7ffd9'
)
JPEG_XR = bytes.fromhex(
    '4949bc012000000024c3dd6f034efe4bb1853d77768dc90c0000000000000000080001bc0100100000000800000002bc04000100000000'
    '00000080bc0400010000000400000081bc0400010000000400000082bc0b00010000009c04904283bc0b00010000009c049042c0bc0400'
    '0100000086000000c1bc040001000000b902000000000000574d50484f544f001145c071000300036000c000000c000000c00000000001'
    '00000008004bffff0000010133e0d45d00000102f8833d110625a2c337faa932277849688b3f146612220c58245867904e36d1c615f41f'
    '05818e2003308a20800f8c51610119078671efddecc61af6adb405e0000001035df818d1306104184207c45184d48c20306de086560868'
    '822b110611b8b8c2043e30851808c419c57162f30c23119e1846b19044184a8a2c2124ee38820438785e8d879b0c1021a34c226f98238e'
    '18688a308c862084188308110d14228afdfb1b4e22598f0628579b11068ee0a308abcc22f60c2594cd46081fc8843661e38c2301801046'
    'a3091c208d4611c0821c3099c18460411446376c207ce20841962a0b0a1882889bf974332da141b24bffab0450200308ac6125c61190c2'
    '261847c308cc6130e309103092620894411ff0433083609762085887209731044238411f0c71106683d71782104a211c7c412545c43430'
    '98f8c18a15f7b2208c4509100122448c935e0955690496d8411a3d704b818118428412f061120822110442209363088461071842c8211f'
    '1e00a412648412274212f4208be443213608008254981904918ca330c263440445194170810823f3052f114471841840045194370860c2'
    '14330c23b184c28c26b86121c61386309d318501c61268411c0825470f04678285820810824788272070820b04132e318610f104463105'
    '797038214309c718410420c26ac661841688283e2088048c82bfc7e5184a619478610a1f1e1a20146e4e09d71b4826b7a412af255827c0'
    '610a18464209f9104841848910483104dc0c2420c23218470208c8c211042ba37b3323f8d2d5d184db78c265a68827f84c0bd184a2f308'
    '37440a47c224184eb8821946134944004100105078610b18e2183f0446309832087ccf1811821045c30860c0886013a37b3323f8d2d5d3'
    'c7a96eedda14'
)


def png(width, height, colour, depth, rows, interlace=0, extra=b''):
    """A PNG of the given raw rows (filter bytes added), extra chunks before IDAT."""
    import zlib

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    raw = b''.join(b'\0' + row for row in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, interlace))
            + extra + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def png_chunk(kind, data):
    import zlib
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


def tiff(width, height, samples, pixels):
    """An uncompressed little-endian 8-bit TIFF, gray (1 sample) or RGB (3)."""
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, 1),
               (262, 3, 1, 2 if samples == 3 else 1), (273, 4, 1, 0), (277, 3, 1, samples), (278, 3, 1, height),
               (279, 4, 1, len(pixels))]
    ifd_size = 2 + 12 * len(entries) + 4
    bits_offset = 8 + ifd_size
    data_offset = bits_offset + (6 if samples == 3 else 0)
    out = b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        if tag == 258 and samples == 3:
            count, value = 3, bits_offset
        if tag == 273:
            value = data_offset
        out += struct.pack('<HHI', tag, kind, count) + (struct.pack('<HH', value, 0) if kind == 3 else
                                                        struct.pack('<I', value))
    out += struct.pack('<I', 0)
    if samples == 3:
        out += struct.pack('<HHH', 8, 8, 8)
    return out + pixels


def rip_resources_seeds():
    """Mode byte, the part's name line, the part's bytes (see the target)."""
    font = bytes(range(96))
    seeds = {
        'font': (0x00, 'Font.odttf', font), 'font-relative': (0x04, 'Font.odttf', font),
        'font-encoded': (0x08, 'Caf\u00e9 \u65e5\u672c.odttf', font), 'font-case': (0x0c, 'Font.ODTTF', font),
        'font-missing': (0x10, 'Font.odttf', font), 'font-wrong-kind': (0x14, 'Font.odttf', font),
        'font-raw-uri': (0x18, '../../../resources/R.BIN', font), 'font-cached': (0x1c, 'Font.odttf', font),
        'font-refused': (0x20, 'Font.odttf', font), 'font-ends-early': (0x40, 'Font.odttf', font),
        'font-longer-than-size': (0x40, 'Font.odttf', font[:95]), 'font-empty': (0x00, 'Empty.odttf', b''),
        'font-packaged': (0x80, '\x0c\x1b\x5d\xe0\x12\x34\x56\x78\x9a\xbc\xde\xf0\x11\x22\x33\x44', font),
        'profile': (0x01, 'Profile.icc', bytes(128)), 'profile-percent': (0x09, 'Pro%66ile.icc', bytes(40)),
        'profile-wrong-kind': (0x15, 'Profile.icc', bytes(40)),
    }
    gray = png(3, 2, 0, 8, [b'\x00\x80\xff', b'\x10\x20\x30'])
    rgb = png(2, 2, 2, 8, [bytes(range(6)), bytes(range(6, 12))])
    rgba16 = png(1, 2, 6, 16, [bytes(range(8)), bytes(range(8, 16))])
    palette = png(4, 1, 3, 2, [b'\x1b'], extra=png_chunk(b'PLTE', bytes(range(12))) + png_chunk(b'tRNS', b'\x80\x00'))
    gray_trns = png(2, 1, 0, 4, [b'\x3c'], extra=png_chunk(b'tRNS', b'\x00\x03'))
    import zlib
    with_icc = png(1, 1, 2, 8, [b'\x01\x02\x03'],
                   extra=png_chunk(b'iCCP', b'icc\0\0' + zlib.compress(bytes(range(60)))))
    interlaced = png(1, 1, 4, 8, [b'\x40\x80'], interlace=1)
    # Headers that declare images beyond the record's limits, with no pixels.
    huge = png(65535, 65535, 0, 1, [b''])
    limit = png(16385, 16384, 0, 1, [b''])
    images = {
        'png-gray': gray, 'png-rgb': rgb, 'png-rgba16': rgba16, 'png-palette': palette, 'png-gray-trns': gray_trns,
        'png-icc': with_icc, 'png-interlaced': interlaced, 'png-huge': huge, 'png-over-limit': limit,
        'jpeg-gray': JPEG_GRAY, 'jpeg-rgb-icc': JPEG_RGB_ICC, 'jpeg-cmyk': JPEG_CMYK,
        'jpeg-progressive': JPEG_PROGRESSIVE, 'jpeg-xr': JPEG_XR,
        'tiff-rgb': tiff(3, 2, 3, bytes(range(18))), 'tiff-gray': tiff(2, 2, 1, b'\x00\x40\x80\xff'),
    }
    for key, data in images.items():
        seeds['image-' + key] = (0x02, 'Image.bin', data)
    seeds['image-encoded-name'] = (0x0a, '\u00e9t\u00e9.png', rgb)
    seeds['image-refused'] = (0x22, 'Image.png', rgb)
    seeds['image-ends-early'] = (0x42, 'Image.png', rgb)
    seeds['image-wrong-kind'] = (0x16, 'Image.png', rgb)

    def synthetic(fmt, w, h, profile=b'', palette=(), pixels=b'', dpi=96, plan=(3, 2, 0, 12)):
        head = struct.pack('>III', *plan[:3]) + bytes([plan[3]])
        body = bytes([fmt]) + bytes(w) + bytes(h) + bytes([len(profile), len(palette), dpi]) + profile
        return head + body + b''.join(struct.pack('>I', c) for c in palette) + pixels
    seeds.update({
        'synthetic-rgb': (0x03, 'Image.img', synthetic(12, (0, 3), (0, 2), pixels=bytes(range(18)))),
        'synthetic-indexed': (0x03, 'Image.img', synthetic(3, (0, 4), (0, 1), palette=(0xff102030, 0x80405060),
                                                           pixels=b'\x00\x01\x05\x01')),
        'synthetic-indexed-no-palette': (0x03, 'Image.img', synthetic(0, (0, 8), (0, 1), pixels=b'\xa5')),
        'synthetic-cmyk-profile': (0x03, 'Image.img', synthetic(27, (0, 2), (0, 2), profile=bytes(range(20)),
                                                                pixels=bytes(range(16)))),
        'synthetic-rgbe': (0x03, 'Image.img', synthetic(35, (0, 2), (0, 1), pixels=b'\x80\x40\x20\x81\x01\x02\x03\x00')),
        'synthetic-float': (0x03, 'Image.img', synthetic(16, (0, 2), (0, 1), pixels=struct.pack('<ff', 0.5, 2.0))),
        'synthetic-huge': (0x03, 'Image.img', synthetic(7, (0x80, 5), (0x80, 5), plan=(65535, 65535, 0, 7))),
        'synthetic-just-over': (0x03, 'Image.img', synthetic(7, (0x80, 0), (0x80, 0), plan=(16384, 16384, 0, 7))),
        'synthetic-over-limit': (0x03, 'Image.img', synthetic(7, (0x80, 2), (0x80, 3),
                                                              plan=(16384, 16384, 512, 27))),
        'synthetic-no-format': (0x03, 'Image.img', synthetic(250, (0, 2), (0, 2))),
        'synthetic-no-resolution': (0x03, 'Image.img', synthetic(7, (0, 2), (0, 2), dpi=0, pixels=b'abcd')),
        'synthetic-relative': (0x07, 'Image.img', synthetic(64, (0, 1), (0, 1), pixels=bytes(range(18)))),
    })
    for key, (mode, line, data) in seeds.items():
        write('rip_resources', key, bytes([mode]) + line.encode('utf-8') + b'\n' + data)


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
    # The width guard reads markup in the document's encoding: markup hidden
    # in UTF-7's base64, a UTF-16 document that declares another encoding,
    # EBCDIC.
    utf7 = b'<?xml version="1.0" encoding="UTF-7"?>+ADw-r a+AD0-"1" b+AD0-"2"/+AD4-'
    write('sax', 'utf7', b'\x00\x00\x01\x00' + utf7)
    write('sax', 'utf16-declares-latin1',
          b'\x00\x00\x01\x00' + '<?xml version="1.0" encoding="ISO-8859-1"?><r a="1"/>'.encode('utf-16'))
    write('sax', 'ebcdic', b'\x00\x00\x01\x00' + '<?xml version="1.0" encoding="IBM037"?><r a="1" b="2"/>'.encode('cp037'))
    write('dom', 'utf7', b'\x00/*\n' + utf7)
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
    # Images of every format the image targets decode.
    sys.path.insert(0, HERE)
    import image_seeds
    image_seeds.write_image_seeds(write)
    rip_resources_seeds()
    font_seeds()
    stamp_seeds()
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

def synthetic_font(name, glyphs, supplementary):
    """A small TrueType font: empty glyphs, a format-4 and a format-12 cmap
    (the format-12 one mapping `supplementary` code points too), maxp, OS/2,
    post, head and a name table with the family and full name."""
    try:
        from fontTools.fontBuilder import FontBuilder
        from fontTools.pens.ttGlyphPen import TTGlyphPen
    except ImportError:
        # The system's fontTools when python3 is not the system's.
        sys.path.append('/usr/lib/python3/dist-packages')
        from fontTools.fontBuilder import FontBuilder
        from fontTools.pens.ttGlyphPen import TTGlyphPen
    order = ['.notdef'] + ['g%d' % i for i in range(1, glyphs)]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    cmap = {0x41 + i: order[1 + i] for i in range(min(glyphs - 1, 26))}
    for i, point in enumerate(supplementary):
        cmap[point] = order[1 + i % (glyphs - 1)]
    fb.setupCharacterMap(cmap)
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((400, 0)); pen.closePath()
    box = pen.glyph()
    fb.setupGlyf({g: box for g in order})
    fb.setupHorizontalMetrics({g: (500, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({'familyName': name, 'styleName': 'Regular'})
    fb.setupOS2(yStrikeoutSize=50, yStrikeoutPosition=300)
    fb.setupPost(underlinePosition=-100, underlineThickness=50)
    fb.font['head'].created = fb.font['head'].modified = 0x7C259DC0  # fixed: the seeds stay the same
    fb.font.recalcTimestamp = False
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def collection(fonts):
    """A TrueType collection of the font files, tables not shared."""
    header = b'ttcf' + struct.pack('>HHI', 1, 0, len(fonts))
    offset = len(header) + 4 * len(fonts)
    offsets, body = [], b''
    for data in fonts:
        offsets.append(offset + len(body))
        count = struct.unpack('>H', data[4:6])[0]
        directory = bytearray(data[:12 + 16 * count])
        tables = b''
        base = offsets[-1] + len(directory)
        for i in range(count):
            at = 12 + 16 * i
            start, length = struct.unpack('>II', data[at + 8:at + 16])
            struct.pack_into('>I', directory, at + 8, base + len(tables))
            tables += data[start:start + length] + b'\0' * (-length % 4)
        body += bytes(directory) + tables
    return header + b''.join(struct.pack('>I', o) for o in offsets) + body


GUID_NAME = '/Resources/0C1BD4F2-8A3E-4B5D-9F60-7182A3B4C5D6.odttf'


def font_seeds():
    """font_face: a flags byte (1: through the package too, see the target), a part name line,
    then a font file or collection."""
    small = synthetic_font('Fuzz Sans', 8, [0x10300, 0x10301, 0x1F600])
    other = synthetic_font('Fuzz Serif', 5, [0x20000])
    plain = synthetic_font('Fuzz Mono', 3, [])
    ttc = collection([small, other])
    def seed(name, flags, part, data):
        write('font_face', name, bytes([flags]) + part.encode('utf-8') + b'\n' + data)
    seed('sfnt', 0, GUID_NAME, small)
    seed('sfnt-package', 1, GUID_NAME, small)
    seed('sfnt-bmp-only', 0, GUID_NAME, plain)
    seed('collection', 0, '/Resources/{0C1BD4F2-8A3E-4B5D-9F60-7182A3B4C5D6}.odttf', ttc)
    seed('collection-package', 1, GUID_NAME, ttc)
    seed('name-no-guid', 1, '/Resources/font.odttf', small)
    seed('short-font', 1, GUID_NAME, b'ttcf' + b'\0' * 20)


def stamp_seeds():
    """stamp_text: a flags byte (ID kind, no date, no time), SYSTEMTIME as
    eight little-endian words, then lines: DataTimeID, date DataFormat and
    StringFormat, time DataFormat and StringFormat, custom name, and the
    values of the formatter alone."""
    def seed(name, flags, time, lines):
        write('stamp_text', name, bytes([flags]) + struct.pack('<8H', *time) +
              '\n'.join(lines).encode('utf-8'))
    saturday = (2026, 3, 6, 14, 9, 26, 53, 0)
    afternoon = (2024, 3, 2, 5, 13, 7, 9, 0)
    ids = '100,200,300,400,500'
    seed('documented-date', 1, saturday, [ids, 'wMdy', '%ws, %ws %d, %d', 'HmA', '%d:%02d %ws', 'Dept. 7',
                                          'n5|sMarch|n-1|s'])
    seed('iso-date', 0, saturday, [ids, 'ymd', '%d-%02d-%02d', 'hms', '%02d:%02d:%02d', '', 'n2026|n3|n14'])
    seed('era-year', 1, afternoon, [ids, 'y-1988', 'H%d', 'aA', '%s|%ls', 'x', 'n31'])
    seed('flags-widths', 2, afternoon, [ids, 'yyMW', '[%X|%o|%.3s|%-4ws|%%]', 'hms', '%-6d|%+d|%5.3d',
                                        '', 'n2024|n2024|sMarch|sTUE'])
    seed('bases-at-the-ends', 2, afternoon, ['-2147483648,200,-65236,2147483647,2147483647', 'Mw', '%s %s',
                                             'aA', '%s %s', '', 'n0'])
    seed('hostile', 0, (0xFFFF,) * 8, [',100,,200,300,400,500,', 'dddddd', '%#.0o%c%05ws%n', 'Hh', '%*d',
                                       '\U0001F600', 's\U0001F600|n9223372036854775807|n-9223372036854775808'])


if __name__ == '__main__':
    main()
