"""Small valid images of every format the image targets read, written byte by
byte (PNG, baseline JPEG, TIFF, BMP, GIF) or, for JPEG XR, by the library's
encoder tool from a TIFF when it is installed. make_seeds.py writes them as
the seeds of wic_decode (behind its control bytes) and gdiplus_image."""
import os, shutil, struct, subprocess, tempfile, zlib


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, color_type, depth, row_bytes, interlace=0, extra=()):
    """Rows given as bytes per row (without the filter byte); with interlace,
    the Adam7 passes are cut from the same pixels."""
    ihdr = struct.pack('>IIBBBBB', width, height, depth, color_type, 0, 0, interlace)
    if interlace:
        bits = depth * {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
        raw = b''
        for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                               (0, 1, 1, 2)):
            xs = list(range(x0, width, dx))
            if not xs:
                continue
            for y in range(y0, height, dy):
                out = 0
                for i, x in enumerate(xs):
                    value = int.from_bytes(row_bytes[y], 'big') >> (len(row_bytes[y]) * 8 - (x + 1) * bits)
                    out = (out << bits) | (value & ((1 << bits) - 1))
                n = (len(xs) * bits + 7) // 8
                raw += b'\0' + (out << (n * 8 - len(xs) * bits)).to_bytes(n, 'big')
    else:
        raw = b''.join(b'\0' + r for r in row_bytes)
    body = chunk(b'IHDR', ihdr) + b''.join(chunk(k, d) for k, d in extra) + chunk(b'IDAT', zlib.compress(raw))
    return b'\x89PNG\r\n\x1a\n' + body + chunk(b'IEND', b'')


def ramp(n, step=37, start=1):
    return bytes((start + i * step) & 0xFF for i in range(n))


def png_seeds():
    rgb = [ramp(17 * 3, start=y) for y in range(3)]
    phys = (b'pHYs', struct.pack('>IIB', 11811, 5906, 1))
    plte = (b'PLTE', bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9]))
    return {
        'rgb8-phys': png(17, 3, 2, 8, rgb, extra=[phys]),
        'rgba8': png(5, 2, 6, 8, [ramp(20, start=y) for y in range(2)]),
        'rgb16': png(3, 2, 2, 16, [ramp(18, start=y) for y in range(2)]),
        'rgba16': png(2, 2, 6, 16, [ramp(16, start=y) for y in range(2)]),
        'gray1': png(13, 2, 0, 1, [b'\xa5\x50', b'\x3c\x28']),
        'gray2': png(5, 2, 0, 2, [b'\x1b\x40', b'\xe4\x80']),
        'gray8-trns': png(4, 2, 0, 8, [b'\0\x40\x80\xff', b'\x10\x20\x30\x40'], extra=[(b'tRNS', b'\0\x40')]),
        'gray16': png(3, 1, 0, 16, [ramp(6)]),
        'graya8': png(3, 2, 4, 8, [ramp(6), ramp(6, start=9)]),
        'palette4-trns': png(5, 2, 3, 4, [b'\x01\x23\x00', b'\x32\x10\x00'], extra=[plte, (b'tRNS', b'\x80\x00')]),
        'palette8': png(3, 2, 3, 8, [b'\0\1\2', b'\3\2\1'], extra=[plte]),
        'rgb8-interlaced': png(9, 9, 2, 8, [ramp(27, start=y * 5) for y in range(9)], interlace=1),
        'iccp': png(2, 1, 2, 8, [ramp(6)], extra=[(b'iCCP', b'icc\0\0' + zlib.compress(b'\0' * 132))]),
    }


# Baseline JPEG: 8 x 8 pixels in one block per component, every coefficient
# zero (flat mid-grey): one-code Huffman tables for DC category 0 and EOB.
def jpeg(components, density=None):
    soi = b'\xff\xd8'
    app0 = b''
    if density is not None:
        unit, x, y = density
        body = b'JFIF\0\x01\x02' + struct.pack('>BHHBB', unit, x, y, 0, 0)
        app0 = b'\xff\xe0' + struct.pack('>H', len(body) + 2) + body
    dqt = b'\xff\xdb' + struct.pack('>H', 67) + b'\0' + b'\x01' * 64
    comps = b''.join(bytes([i + 1, 0x11, 0]) for i in range(components))
    sof = b'\xff\xc0' + struct.pack('>HBHHB', 8 + 3 * components, 8, 8, 8, components) + comps
    one_code = bytes([1] + [0] * 15) + b'\0'
    dht = b'\xff\xc4' + struct.pack('>H', 2 + 2 * 18) + b'\x00' + one_code + b'\x10' + one_code
    sos = b'\xff\xda' + struct.pack('>HB', 6 + 2 * components, components) + \
        b''.join(bytes([i + 1, 0x00]) for i in range(components)) + b'\x00\x3f\x00'
    bits = '00' * components
    bits += '1' * (-len(bits) % 8)
    data = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return soi + app0 + dqt + sof + dht + sos + data + b'\xff\xd9'


def jpeg_seeds():
    return {'gray': jpeg(1, (1, 300, 300)), 'ycc': jpeg(3, (2, 118, 118)), 'cmyk': jpeg(4), 'ycc-nojfif': jpeg(3)}


def tiff(width, height, samples, bits, photometric, pixels, big=False, resolution=None, colormap=None, pages=1):
    """Uncompressed, one strip per page, the directory after the strip."""
    e = '>' if big else '<'
    out = bytearray(b'MM\0*' if big else b'II*\0') + b'\0\0\0\0'
    next_link = 4
    for _ in range(pages):
        strip = len(out)
        out += pixels
        if len(out) % 2:
            out += b'\0'
        extra = bytearray()
        entries = []

        def value(tag, kind, values):
            size = {3: 2, 4: 4, 5: 8}[kind]
            fmt = {3: 'H', 4: 'I'}
            if kind == 5:
                raw = b''.join(struct.pack(e + 'II', n, d) for n, d in values)
            else:
                raw = b''.join(struct.pack(e + fmt[kind], v) for v in values)
            entries.append((tag, kind, len(values), raw))
        value(256, 4, [width])
        value(257, 4, [height])
        value(258, 3, [bits] * samples)
        value(259, 3, [1])
        value(262, 3, [photometric])
        value(273, 4, [strip])
        value(277, 3, [samples])
        value(278, 4, [height])
        value(279, 4, [len(pixels)])
        if resolution:
            value(282, 5, [(resolution[0], 1)])
            value(283, 5, [(resolution[1], 1)])
            value(296, 3, [resolution[2]])
        if colormap:
            value(320, 3, colormap)
        if samples == 4:
            value(338, 3, [2])
        entries.sort()
        directory = len(out)
        struct.pack_into(e + 'I', out, next_link, directory)
        values_at = directory + 2 + 12 * len(entries) + 4
        body = bytearray(struct.pack(e + 'H', len(entries)))
        for tag, kind, count, raw in entries:
            body += struct.pack(e + 'HHI', tag, kind, count)
            if len(raw) <= 4:
                body += raw + b'\0' * (4 - len(raw))
            else:
                body += struct.pack(e + 'I', values_at + len(extra))
                extra += raw
        next_link = directory + len(body)
        body += b'\0\0\0\0'
        out += body + extra
    return bytes(out)


def tiff_seeds():
    return {
        'rgb': tiff(3, 2, 3, 8, 2, ramp(18), resolution=(300, 150, 2)),
        'rgba-big': tiff(2, 2, 4, 8, 2, ramp(16), big=True),
        'gray16': tiff(3, 1, 1, 16, 1, ramp(6), resolution=(118, 118, 3)),
        'bilevel': tiff(12, 2, 1, 1, 0, b'\xa5\x50\x3c\x20'),
        'palette4': tiff(3, 2, 1, 4, 3, b'\x01\x20\x21\x00', colormap=[(i % 16) * 4369 for i in range(48)]),
        'cmyk': tiff(2, 1, 4, 8, 5, ramp(8)),
        'two-pages': tiff(2, 2, 1, 8, 1, ramp(4), pages=2),
    }


def bmp(width, height, bits, rows, palette=b'', top_down=False):
    stride = (width * bits + 31) // 32 * 4
    data = b''.join(r + b'\0' * (stride - len(r)) for r in rows)
    info = struct.pack('<IiiHHIIiiII', 40, width, -height if top_down else height, 1, bits, 0, len(data), 3780,
                       11811, len(palette) // 4, 0)
    offset = 14 + 40 + len(palette)
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + info + palette + data


def gif(width, height, indices, colors):
    """Uncompressed LZW: a clear code before every code-width change could happen."""
    size = max(2, (len(colors) - 1).bit_length())
    table = b''.join(colors) + b'\0\0\0' * ((1 << size) - len(colors))
    clear, end = 1 << size, (1 << size) + 1
    codes, n = [clear], 0
    for i in indices:
        if n == (1 << size) - 2:
            codes.append(clear)
            n = 0
        codes.append(i)
        n += 1
    codes.append(end)
    width_bits, acc, nbits, data = size + 1, 0, 0, bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += width_bits
        while nbits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        data.append(acc)
    blocks = b''.join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255)) + b'\0'
    header = b'GIF89a' + struct.pack('<HHBBB', width, height, 0x80 | (size - 1), 0, 0) + table
    gce = b'\x21\xf9\x04\x01\0\0\x01\0'  # colour 1 transparent
    return header + gce + b'\x2c' + struct.pack('<HHHHB', 0, 0, width, height, 0) + bytes([size]) + blocks + b'\x3b'


def other_seeds():
    return {
        'bmp24': bmp(3, 2, 24, [ramp(9), ramp(9, start=5)]),
        'bmp32-topdown': bmp(2, 2, 32, [ramp(8), ramp(8, start=3)], top_down=True),
        'bmp8': bmp(3, 2, 8, [b'\0\1\2', b'\2\1\0'], palette=b'\0\0\xff\0\0\xff\0\0\xff\0\0\0'),
        'gif': gif(3, 2, [0, 1, 2, 2, 1, 0], [b'\xff\0\0', b'\0\xff\0', b'\0\0\xff']),
    }


def jpegxr_seeds():
    """Through the encoder tool, from a TIFF: none when it is not installed."""
    tool = shutil.which('JxrEncApp')
    if tool is None:
        return {}
    out = {}
    folder = tempfile.mkdtemp()
    try:
        for name, source, fmt in (('rgb', tiff(4, 2, 3, 8, 2, ramp(24)), 0), ('gray', tiff(4, 2, 1, 8, 1, ramp(8)), 2),
                                  ('rgba', tiff(4, 2, 4, 8, 2, ramp(32)), 23)):
            tif, jxr = os.path.join(folder, name + '.tif'), os.path.join(folder, name + '.jxr')
            with open(tif, 'wb') as f:
                f.write(source)
            if subprocess.call([tool, '-i', tif, '-o', jxr, '-c', str(fmt)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0 and os.path.exists(jxr):
                with open(jxr, 'rb') as f:
                    out[name] = f.read()
    finally:
        shutil.rmtree(folder)
    return out


def write_image_seeds(write):
    wic = {}
    for prefix, seeds in (('png', png_seeds()), ('jpeg', jpeg_seeds()), ('tiff', tiff_seeds()),
                          ('jxr', jpegxr_seeds())):
        for name, data in seeds.items():
            wic['%s-%s' % (prefix, name)] = data
    # Control bytes: padding and order flags, the rectangles' seed and count.
    controls = [bytes([0x00, 1, 2, 3, 4, 3, 0, 0]), bytes([0x23, 9, 8, 7, 6, 2, 1, 5]),
                bytes([0xE1, 0x55, 0xAA, 0x55, 0xAA, 1, 1, 3])]
    for i, (name, data) in enumerate(sorted(wic.items())):
        write('wic_decode', name, controls[i % len(controls)] + data)
    gdiplus = dict(other_seeds())
    for prefix, seeds in (('png', png_seeds()), ('jpeg', jpeg_seeds()), ('tiff', tiff_seeds())):
        for name, data in seeds.items():
            gdiplus['%s-%s' % (prefix, name)] = data
    for name, data in gdiplus.items():
        write('gdiplus_image', name, data)
