#!/usr/bin/env python3
"""Makes the sample XPS jobs of this folder with nothing but the standard library.

    python3 examples/make_samples.py [OUTPUT_DIR]

Writes sample.xps (XPS 2005/06 namespaces), sample-oxps.xps (the same job in
the OpenXPS namespaces), pages6.xps (six numbered A4 pages without tickets,
for page-order and imposition runs), boxes.xps (one A4 page with a bleed box
and a content box, for the scaling options that fit one of them) and
job-ticket.xml (a job ticket for xpsfilter --ticket). The sample job has two fixed documents of two and one
pages:

  page 1  A4 portrait    Glyphs with an embedded obfuscated font, paths, a PNG
                         image brush, nested canvases with transforms and clips,
                         a page resource dictionary
  page 2  Letter landscape  a JPEG image brush, text, a remote resource
                         dictionary (referenced relatively)
  page 3  A5 portrait    text and paths (second fixed document)

Print tickets sit on the sequence, on both documents and on pages 1 and 2.
The archives are deterministic: the same inputs give the same bytes.
"""

import math
import os
import struct
import sys
import uuid
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
FONT_GUID = uuid.UUID("6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D")
ZIP_DATE = (2024, 1, 1, 0, 0, 0)

FLAVOURS = {
    "xps": {
        "ns": "http://schemas.microsoft.com/xps/2005/06",
        "rel": "http://schemas.microsoft.com/xps/2005/06/",
    },
    "oxps": {
        "ns": "http://schemas.openxps.org/oxps/v1.0",
        "rel": "http://schemas.openxps.org/oxps/v1.0/",
    },
}
RD_KEY_NS = {
    "xps": "http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key",
    "oxps": "http://schemas.openxps.org/oxps/v1.0/resourcedictionary-key",
}
CORE_REL = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties"
THUMB_REL = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail"
PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"


# ---------------------------------------------------------------- images

def png_bytes(width, height, pixel):
    """An 8-bit RGB PNG; pixel(x, y) gives (r, g, b)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def _zigzag():
    order = []
    for s in range(15):
        cells = [(i, s - i) for i in range(8) if 0 <= s - i < 8]
        if s % 2 == 0:
            cells.reverse()
        order.extend(r * 8 + c for r, c in cells)
    return order


ZIGZAG = _zigzag()


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = 0
                self.count = 0

    def flush(self):
        while self.count:
            self.put(1, 1)
        return bytes(self.out)


def jpeg_bytes(width, height, pixel, quant=4):
    """A baseline JPEG (4:4:4 YCbCr, one flat quantisation table).

    Huffman tables are fixed-length codes, valid for any baseline decoder:
    DC categories 0-11 take 4 bits, the 162 AC symbols 8 bits each.
    """
    dc_symbols = list(range(12))
    ac_symbols = [0x00, 0xF0] + [(run << 4) | size for run in range(16) for size in range(1, 11)]
    dc_code = {s: (i, 4) for i, s in enumerate(dc_symbols)}
    ac_code = {s: (i, 8) for i, s in enumerate(ac_symbols)}

    def category(v):
        return 0 if v == 0 else abs(v).bit_length()

    def bits_of(v, size):
        return v if v >= 0 else v + (1 << size) - 1

    cos_table = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]

    def fdct(block):
        out = [0.0] * 64
        for v in range(8):
            for u in range(8):
                s = 0.0
                for y in range(8):
                    for x in range(8):
                        s += block[y * 8 + x] * cos_table[u][x] * cos_table[v][y]
                cu = 1 / math.sqrt(2) if u == 0 else 1.0
                cv = 1 / math.sqrt(2) if v == 0 else 1.0
                out[v * 8 + u] = 0.25 * cu * cv * s
        return out

    planes = [[], [], []]
    for y in range(height):
        for x in range(width):
            r, g, b = pixel(x, y)
            planes[0].append(0.299 * r + 0.587 * g + 0.114 * b)
            planes[1].append(128 - 0.168736 * r - 0.331264 * g + 0.5 * b)
            planes[2].append(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)

    writer = _BitWriter()
    previous_dc = [0, 0, 0]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            for comp in range(3):
                block = []
                for y in range(8):
                    for x in range(8):
                        sx, sy = min(bx + x, width - 1), min(by + y, height - 1)
                        block.append(planes[comp][sy * width + sx] - 128)
                coefficients = fdct(block)
                zz = [int(round(coefficients[ZIGZAG[k]] / quant)) for k in range(64)]
                diff = zz[0] - previous_dc[comp]
                previous_dc[comp] = zz[0]
                size = category(diff)
                writer.put(*dc_code[size])
                writer.put(bits_of(diff, size), size)
                run = 0
                for k in range(1, 64):
                    if zz[k] == 0:
                        run += 1
                        continue
                    while run > 15:
                        writer.put(*ac_code[0xF0])
                        run -= 16
                    size = category(zz[k])
                    writer.put(*ac_code[(run << 4) | size])
                    writer.put(bits_of(zz[k], size), size)
                    run = 0
                if run:
                    writer.put(*ac_code[0x00])
    scan = writer.flush()

    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body

    def huffman(table_class, table_id, symbols, length):
        counts = [0] * 16
        counts[length - 1] = len(symbols)
        return bytes([(table_class << 4) | table_id]) + bytes(counts) + bytes(symbols)

    out = b"\xFF\xD8"
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, b"\x00" + bytes([quant] * 64))
    components = b"".join(bytes([i + 1, 0x11, 0]) for i in range(3))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + components)
    out += segment(0xC4, huffman(0, 0, dc_symbols, 4) + huffman(1, 0, ac_symbols, 8))
    out += segment(0xDA, b"\x03" + b"".join(bytes([i + 1, 0x00]) for i in range(3)) + b"\x00\x3F\x00")
    return out + scan + b"\xFF\xD9"


def sample_png():
    def pixel(x, y):
        if (x // 8 + y // 8) % 2:
            return (230, 60, 40)
        return (40 + x * 3, 120 + y * 2, 200)
    return png_bytes(64, 48, pixel)


def sample_jpeg():
    def pixel(x, y):
        cx, cy = x - 40, y - 24
        if cx * cx + cy * cy < 300:
            return (250, 210, 40)
        return (20 + x * 2, 80 + y * 3, 160 - x)
    return jpeg_bytes(80, 48, pixel)


# ---------------------------------------------------------------- fonts

def obfuscate_font(data, guid):
    """XORs the first 32 bytes with the GUID's 16 bytes taken from its
    string form, last byte first, as XPS font obfuscation defines."""
    hexdigits = guid.hex  # 32 digits in string order
    key = bytes(int(hexdigits[i * 2:i * 2 + 2], 16) for i in range(16))
    out = bytearray(data)
    for i in range(32):
        out[i] ^= key[15 - (i % 16)]
    return bytes(out)


# ---------------------------------------------------------------- markup

def ticket(media=None, orientation=None, copies=None, duplex=None):
    features = []
    if copies is not None:
        features.append(
            '  <psf:ParameterInit name="psk:JobCopiesAllDocuments">'
            f'<psf:Value xsi:type="xsd:integer">{copies}</psf:Value></psf:ParameterInit>')
    if duplex is not None:
        features.append(
            f'  <psf:Feature name="psk:JobDuplexAllDocumentsContiguously"><psf:Option name="psk:{duplex}"/></psf:Feature>')
    if media is not None:
        name, width, height = media
        features.append(
            f'  <psf:Feature name="psk:PageMediaSize">\n    <psf:Option name="psk:{name}">\n'
            f'      <psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">{width}</psf:Value></psf:ScoredProperty>\n'
            f'      <psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">{height}</psf:Value></psf:ScoredProperty>\n'
            '    </psf:Option>\n  </psf:Feature>')
    if orientation is not None:
        features.append(
            f'  <psf:Feature name="psk:PageOrientation"><psf:Option name="psk:{orientation}"/></psf:Feature>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<psf:PrintTicket xmlns:psf="{PSF}" xmlns:psk="{PSK}" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" version="1">\n' +
            "\n".join(features) + "\n</psf:PrintTicket>\n")


def rels(entries):
    body = "".join(f'  <Relationship Id="{rid}" Type="{rtype}" Target="{target}"/>\n'
                   for rid, rtype, target in entries)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">\n'
            f"{body}</Relationships>\n")


FONT_PART = f"/Resources/Fonts/{str(FONT_GUID).upper()}.odttf"


def glyphs(text, x, y, size, fill="#FF000000", font=FONT_PART):
    return (f'<Glyphs Fill="{fill}" FontUri="{font}" FontRenderingEmSize="{size}" '
            f'OriginX="{x}" OriginY="{y}" UnicodeString="{text}"/>')


def page_one(ns, key_ns):
    return f"""<FixedPage xmlns="{ns}" xmlns:x="{key_ns}" Width="793.76" Height="1122.56" xml:lang="en-US">
  <FixedPage.Resources>
    <ResourceDictionary>
      <SolidColorBrush x:Key="Accent" Color="#FF1E6FD9"/>
      <PathGeometry x:Key="Diamond" Figures="M 0,40 L 40,0 L 80,40 L 40,80 Z"/>
    </ResourceDictionary>
  </FixedPage.Resources>
  {glyphs("Sample job, page 1", 72, 96, 28)}
  {glyphs("Glyphs &amp; an obfuscated font", 72, 140, 18, fill="#FF303030")}
  <Path Data="M 72,170 L 720,170" Stroke="{{StaticResource Accent}}" StrokeThickness="3"/>
  <Path Data="M 72,200 L 392,200 L 392,440 L 72,440 Z">
    <Path.Fill>
      <ImageBrush ImageSource="../../../Resources/Images/checker.png" Viewbox="0,0,64,48" ViewboxUnits="Absolute" Viewport="72,200,320,240" ViewportUnits="Absolute"/>
    </Path.Fill>
  </Path>
  <Canvas RenderTransform="1,0,0,1,430,200" Clip="M 0,0 L 290,0 L 290,240 L 0,240 Z">
    <Path Data="M 0,0 L 290,0 L 290,240 L 0,240 Z" Fill="#FFF2E6C9"/>
    <Canvas RenderTransform="0.866,0.5,-0.5,0.866,140,20">
      <Canvas.Clip><PathGeometry Figures="M 0,0 L 160,0 L 160,160 L 0,160 Z"/></Canvas.Clip>
      <Path Data="{{StaticResource Diamond}}" Fill="{{StaticResource Accent}}"/>
      <Path Data="M 40,100 L 200,100 L 200,220 L 40,220 Z" Fill="#8000A050"/>
    </Canvas>
  </Canvas>
  <Path Data="M 72,480 C 200,400 400,560 720,480" Stroke="#FFC02020" StrokeThickness="4" StrokeDashArray="2 1"/>
  {glyphs("Nested canvases, transforms and clips above.", 72, 540, 14)}
</FixedPage>
"""


def page_two(ns, key_ns):
    return f"""<FixedPage xmlns="{ns}" xmlns:x="{key_ns}" Width="1056" Height="816" xml:lang="en-US">
  <FixedPage.Resources>
    <ResourceDictionary Source="../../../Resources/Shared.dict"/>
  </FixedPage.Resources>
  {glyphs("Sample job, page 2: Letter landscape", 72, 96, 28)}
  <Path Data="{{StaticResource Frame}}" Stroke="{{StaticResource Ink}}" StrokeThickness="2"/>
  <Path Data="M 96,140 L 576,140 L 576,428 L 96,428 Z">
    <Path.Fill>
      <ImageBrush ImageSource="/Resources/Images/photo.jpg" Viewbox="0,0,80,48" ViewboxUnits="Absolute" Viewport="96,140,480,288" ViewportUnits="Absolute"/>
    </Path.Fill>
  </Path>
  <Path Data="M 640,140 L 960,140 L 960,428 L 640,428 Z" Fill="{{StaticResource Ink}}"/>
  {glyphs("A JPEG image brush and a remote resource dictionary.", 96, 480, 16)}
</FixedPage>
"""


def page_three(ns, key_ns):
    return f"""<FixedPage xmlns="{ns}" Width="559.37" Height="793.76" xml:lang="en-US">
  {glyphs("Second document, page 1 (A5)", 48, 72, 20)}
  <Path Data="M 48,100 L 511,100 L 511,700 L 48,700 Z" Stroke="#FF000000" StrokeThickness="1"/>
  <Path Data="M 100,150 L 300,150 L 200,320 Z" Fill="#FF2E8B57"/>
</FixedPage>
"""


def shared_dictionary(ns, key_ns):
    return f"""<ResourceDictionary xmlns="{ns}" xmlns:x="{key_ns}">
  <SolidColorBrush x:Key="Ink" Color="#FF8A2BE2"/>
  <PathGeometry x:Key="Frame" Figures="M 48,48 L 1008,48 L 1008,768 L 48,768 Z"/>
</ResourceDictionary>
"""


def build_job(flavour):
    """The parts of the sample job in archive order: (name, bytes)."""
    ns = FLAVOURS[flavour]["ns"]
    rel = FLAVOURS[flavour]["rel"]
    key_ns = RD_KEY_NS[flavour]
    font = open(FONT_FILE, "rb").read()
    a4 = ("ISOA4", 210000, 297000)
    letter = ("NorthAmericaLetter", 215900, 279400)
    a5 = ("ISOA5", 148000, 210000)

    parts = []
    add = lambda name, data: parts.append((name, data.encode() if isinstance(data, str) else data))
    add("[Content_Types].xml", f"""<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>
  <Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>
  <Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>
  <Default Extension="dict" ContentType="application/vnd.ms-package.xps-resourcedictionary+xml"/>
  <Default Extension="odttf" ContentType="application/vnd.ms-package.obfuscated-opentype"/>
  <Default Extension="png" ContentType="image/png"/>
  <Default Extension="jpg" ContentType="image/jpeg"/>
  <Default Extension="xml" ContentType="application/vnd.ms-printing.printticket+xml"/>
  <Default Extension="struct" ContentType="application/vnd.ms-package.xps-documentstructure+xml"/>
  <Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>
</Types>
""")
    add("_rels/.rels", rels([
        ("R1", rel + "fixedrepresentation", "/FixedDocumentSequence.fdseq"),
        ("R2", CORE_REL, "/docProps/core.xml"),
        ("R3", THUMB_REL, "/docProps/thumbnail.jpg"),
    ]))
    add("FixedDocumentSequence.fdseq", f"""<FixedDocumentSequence xmlns="{ns}">
  <DocumentReference Source="/Documents/1/FixedDocument.fdoc"/>
  <DocumentReference Source="Documents/2/FixedDocument.fdoc"/>
</FixedDocumentSequence>
""")
    add("_rels/FixedDocumentSequence.fdseq.rels", rels([("R1", rel + "printticket", "/Metadata/Job_PT.xml")]))
    add("Metadata/Job_PT.xml", ticket(media=a4, orientation="Portrait", copies=1, duplex="OneSided"))

    add("Documents/1/FixedDocument.fdoc", f"""<FixedDocument xmlns="{ns}">
  <PageContent Source="Pages/1.fpage" Width="793.76" Height="1122.56"/>
  <PageContent Source="/Documents/1/Pages/2.fpage" Width="1056" Height="816"/>
</FixedDocument>
""")
    add("Documents/1/_rels/FixedDocument.fdoc.rels", rels([
        ("R1", rel + "printticket", "Metadata/Doc_PT.xml"),
        ("R2", rel + "documentstructure", "Structure/DocStructure.struct"),
    ]))
    add("Documents/1/Metadata/Doc_PT.xml", ticket(media=a4, orientation="Portrait"))
    add("Documents/1/Structure/DocStructure.struct", f"""<DocumentStructure xmlns="{ns}/documentstructure">
  <DocumentStructure.Outline>
    <DocumentOutline xml:lang="en-US">
      <OutlineEntry OutlineLevel="1" OutlineTarget="../FixedDocument.fdoc#Page1" Description="Page 1"/>
    </DocumentOutline>
  </DocumentStructure.Outline>
</DocumentStructure>
""")
    add("Documents/1/Pages/1.fpage", page_one(ns, key_ns))
    add("Documents/1/Pages/_rels/1.fpage.rels", rels([
        ("R1", rel + "required-resource", "../../../Resources/Fonts/" + FONT_PART.rsplit("/", 1)[1]),
        ("R2", rel + "required-resource", "/Resources/Images/checker.png"),
        ("R3", rel + "printticket", "../Metadata/Page1_PT.xml"),
    ]))
    add("Documents/1/Metadata/Page1_PT.xml", ticket(media=a4, orientation="Portrait"))
    add("Documents/1/Pages/2.fpage", page_two(ns, key_ns))
    add("Documents/1/Pages/_rels/2.fpage.rels", rels([
        ("R1", rel + "required-resource", FONT_PART),
        ("R2", rel + "required-resource", "/Resources/Images/photo.jpg"),
        ("R3", rel + "required-resource", "/Resources/Shared.dict"),
        ("R4", rel + "printticket", "/Documents/1/Metadata/Page2_PT.xml"),
    ]))
    add("Documents/1/Metadata/Page2_PT.xml", ticket(media=letter, orientation="Landscape"))

    add("Documents/2/FixedDocument.fdoc", f"""<FixedDocument xmlns="{ns}">
  <PageContent Source="Pages/1.fpage" Width="559.37" Height="793.76"/>
</FixedDocument>
""")
    add("Documents/2/_rels/FixedDocument.fdoc.rels", rels([("R1", rel + "printticket", "/Documents/2/Doc_PT.xml")]))
    add("Documents/2/Doc_PT.xml", ticket(media=a5, orientation="Portrait"))
    add("Documents/2/Pages/1.fpage", page_three(ns, key_ns))
    add("Documents/2/Pages/_rels/1.fpage.rels", rels([("R1", rel + "required-resource", FONT_PART)]))

    add(FONT_PART[1:], obfuscate_font(font, FONT_GUID))
    add("Resources/Images/checker.png", sample_png())
    add("Resources/Images/photo.jpg", sample_jpeg())
    add("Resources/Shared.dict", shared_dictionary(ns, key_ns))
    add("docProps/core.xml", """<?xml version="1.0" encoding="UTF-8"?>
<coreProperties xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/">
  <dc:title>Sample job</dc:title>
  <dc:creator>make_samples.py</dc:creator>
</coreProperties>
""")
    add("docProps/thumbnail.jpg", sample_jpeg())
    return parts


def plain_job(pages):
    """A job of one fixed document of the given page markups, each using the
    sample font, with no print tickets at all."""
    ns = FLAVOURS["xps"]["ns"]
    rel = FLAVOURS["xps"]["rel"]
    parts = []
    add = lambda name, data: parts.append((name, data.encode() if isinstance(data, str) else data))
    add("[Content_Types].xml", """<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>
  <Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>
  <Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>
  <Default Extension="odttf" ContentType="application/vnd.ms-package.obfuscated-opentype"/>
</Types>
""")
    add("_rels/.rels", rels([("R1", rel + "fixedrepresentation", "/FixedDocumentSequence.fdseq")]))
    add("FixedDocumentSequence.fdseq", f"""<FixedDocumentSequence xmlns="{ns}">
  <DocumentReference Source="/Documents/1/FixedDocument.fdoc"/>
</FixedDocumentSequence>
""")
    contents = "".join(f'  <PageContent Source="Pages/{n}.fpage"/>\n' for n in range(1, len(pages) + 1))
    add("Documents/1/FixedDocument.fdoc", f'<FixedDocument xmlns="{ns}">\n{contents}</FixedDocument>\n')
    for n, markup in enumerate(pages, 1):
        add(f"Documents/1/Pages/{n}.fpage", markup)
        add(f"Documents/1/Pages/_rels/{n}.fpage.rels", rels([("R1", rel + "required-resource", FONT_PART)]))
    add(FONT_PART[1:], obfuscate_font(open(FONT_FILE, "rb").read(), FONT_GUID))
    return parts


def build_numbered_job(pages=6):
    """A plain job of `pages` A4 portrait pages, each showing its number large,
    in one fixed document and with no print tickets at all: for page order,
    N-up and booklet runs, where the page count matters."""
    ns = FLAVOURS["xps"]["ns"]
    markups = []
    for n in range(1, pages + 1):
        hue = ["#FFD94C3D", "#FF3D7DD9", "#FF2E8B57", "#FFD9A13D", "#FF8A2BE2", "#FF555555"][(n - 1) % 6]
        markups.append(f"""<FixedPage xmlns="{ns}" Width="793.76" Height="1122.56" xml:lang="en-US">
  <Path Data="M 48,48 L 745.76,48 L 745.76,1074.56 L 48,1074.56 Z" Stroke="{hue}" StrokeThickness="6"/>
  {glyphs(str(n), 300, 640, 360, fill=hue)}
  {glyphs(f"Page {n} of {pages}", 72, 1020, 24)}
</FixedPage>
""")
    return plain_job(markups)


def build_boxes_job():
    """One A4 page with a bleed box 5 mm beyond the page edges and a content
    box one inch inside them, both drawn: for the scaling options that fit
    the bleed box or the content box to the printable area. Everything
    outside the content box is cut off when the page is scaled."""
    ns = FLAVOURS["xps"]["ns"]
    return plain_job([f"""<FixedPage xmlns="{ns}" Width="793.76" Height="1122.56" BleedBox="-18.9,-18.9,831.56,1160.36" ContentBox="96,96,601.76,930.56" xml:lang="en-US">
  <Path Data="M -18.9,-18.9 L 812.66,-18.9 L 812.66,1141.46 L -18.9,1141.46 Z" Fill="#FFDCE9F7"/>
  <Path Data="M 0,0 L 793.76,0 L 793.76,1122.56 L 0,1122.56 Z" Stroke="#FF8A8A8A" StrokeThickness="2"/>
  <Path Data="M 96,96 L 697.76,96 L 697.76,1026.56 L 96,1026.56 Z" Fill="#FFFFFFFF" Stroke="#FF1E6FD9" StrokeThickness="8"/>
  <Path Data="M 96,96 L 697.76,1026.56 M 697.76,96 L 96,1026.56" Stroke="#FFD9A13D" StrokeThickness="4"/>
  {glyphs("content box", 200, 560, 64, fill="#FF1E6FD9")}
  {glyphs("outside the content box", 24, 70, 20, fill="#FF555555")}
</FixedPage>
"""])


def write_zip(path, parts):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in parts:
            info = zipfile.ZipInfo(name, date_time=ZIP_DATE)
            already_compressed = name.endswith((".png", ".jpg"))
            info.compress_type = zipfile.ZIP_STORED if already_compressed else zipfile.ZIP_DEFLATED
            archive.writestr(info, data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    os.makedirs(out, exist_ok=True)
    write_zip(os.path.join(out, "sample.xps"), build_job("xps"))
    write_zip(os.path.join(out, "sample-oxps.xps"), build_job("oxps"))
    write_zip(os.path.join(out, "pages6.xps"), build_numbered_job(6))
    write_zip(os.path.join(out, "boxes.xps"), build_boxes_job())
    with open(os.path.join(out, "job-ticket.xml"), "w") as f:
        f.write(ticket(media=("NorthAmericaLetter", 215900, 279400), orientation="Portrait",
                       copies=2, duplex="TwoSidedLongEdge"))


if __name__ == "__main__":
    main()
