#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (seeds/<target>/): small files of our
own, each showing one feature of the format. Run it again after changing it;
the seeds are kept in the repository."""
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
      'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"')


def write(target, name, data):
    folder = os.path.join(HERE, 'seeds', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode('utf-8'))


# ---- EMF pictures, record by record (little-endian)

def rec(kind, params=b''):
    return struct.pack('<II', kind, 8 + len(params)) + params


def emf(records, px=100):
    body = b''.join(records) + rec(14, struct.pack('<III', 0, 16, 20))
    head = struct.pack('<II4i4iIIIIHHIIIiiii', 1, 88, 0, 0, px - 1, px - 1, 0, 0, 10000, 10000,
                       0x464D4520, 0x10000, 88 + len(body), len(records) + 2, 4, 0, 0, 0, 0, px, px, 100, 100)
    return head + body


RED_BRUSH = rec(39, struct.pack('<IIII', 1, 0, 0x0000FF, 0)) + rec(37, struct.pack('<I', 1))
NULL_PEN = rec(37, struct.pack('<I', 0x80000008))


def rect(l, t, r, b):
    return rec(43, struct.pack('<4i', l, t, r, b))


def bitmap(px):
    bmi = struct.pack('<IiiHHIIiiII', 40, 1, 1, 1, 24, 0, 4, 0, 0, 0, 0)
    params = struct.pack('<4i', 0, 0, px - 1, px - 1) + struct.pack('<6i', 0, 0, 0, 0, 1, 1)
    params += struct.pack('<IIIIII', 80, 40, 120, 4, 0, 0x00CC0020) + struct.pack('<ii', px, px)
    return rec(81, params + bmi + b'\x00\x00\xff\x00')


def text(word, x, y):
    font = struct.pack('<Ii4iII', 1, -20, 0, 0, 0, 400, 0, 0) + 'Arial'.encode('utf-16-le').ljust(64, b'\0')
    units = word.encode('utf-16-le')
    params = struct.pack('<4iIff', 0, 0, 100, 100, 1, 0.0, 0.0) + struct.pack('<ii', x, y)
    params += struct.pack('<II', len(word), 76) + struct.pack('<I4iI', 0, 0, 0, 100, 100, 76 + len(units))
    params += units + struct.pack('<%di' % len(word), *([10] * len(word)))
    return rec(82, font) + rec(37, struct.pack('<I', 1)) + rec(24, struct.pack('<I', 0)) + rec(84, params)


def path():
    poly = struct.pack('<4iI', 0, 0, 100, 100, 4) + struct.pack('<8h', 10, 10, 90, 10, 90, 90, 10, 90)
    return rec(59) + rec(86, poly) + rec(61) + rec(60) + rec(63)


def make_emfs():
    write('emf', 'rectangle.emf', emf([RED_BRUSH, NULL_PEN, rect(0, 0, 100, 100)]))
    # A frame of 1000 pixels, drawn at one point, once ended the process inside Cairo.
    write('emf', 'rectangle-1000px.emf', emf([RED_BRUSH, rect(0, 0, 1000, 1000)], 1000))
    write('emf', 'bitmap.emf', emf([bitmap(100)]))
    write('emf', 'text.emf', emf([text('Metafile', 10, 50)]))
    write('emf', 'path.emf', emf([RED_BRUSH, path()]))
    write('emf', 'mapping.emf', emf([RED_BRUSH, rec(17, struct.pack('<I', 8)), rec(9, struct.pack('<ii', 10, 10)),
                                     rec(11, struct.pack('<ii', 100, 100)), rect(0, 0, 10, 10)]))


# ---- document.xml parts

def doc(body):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document %s><w:body>%s</w:body></w:document>'
            % (NS, body))


def p(text, ppr='', rpr=''):
    return '<w:p><w:pPr>%s</w:pPr><w:r><w:rPr>%s</w:rPr><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % (ppr, rpr, text)


DOCUMENTS = {
    'paragraphs.xml': p('Elev: Kari Nordmann', rpr='<w:sz w:val="24"/>') + p('') + p('Første linje, med æøå.'),
    'formatting.xml': p('fet', rpr='<w:b/>') + p('kursiv', rpr='<w:i/><w:u w:val="double"/>') +
    p('høyre', '<w:jc w:val="right"/>') + p('blokk ' * 40, '<w:jc w:val="both"/>'),
    'table.xml': '<w:tbl><w:tblGrid><w:gridCol w:w="3000"/><w:gridCol w:w="3000"/></w:tblGrid>'
                 '<w:tr><w:tc><w:tcPr><w:gridSpan w:val="2"/></w:tcPr>' + p('overskrift') + '</w:tc></w:tr>'
                 '<w:tr><w:tc><w:tcPr><w:vMerge w:val="restart"/></w:tcPr>' + p('a') + '</w:tc><w:tc>' + p('b') +
                 '</w:tc></w:tr><w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr>' + p('') + '</w:tc><w:tc>' + p('c') +
                 '</w:tc></w:tr></w:tbl>' + p('etter'),
    'tabs-and-breaks.xml': '<w:p><w:pPr><w:tabs><w:tab w:val="right" w:leader="dot" w:pos="8000"/></w:tabs></w:pPr>'
                           '<w:r><w:t>Innhold</w:t><w:tab/><w:t>3</w:t><w:br w:type="page"/><w:t>neste side</w:t></w:r></w:p>',
    'sections.xml': p('stående') + '<w:p><w:pPr><w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:pPr></w:p>' +
    p('liggende') + '<w:sectPr><w:pgSz w:w="16838" w:h="11906" w:orient="landscape"/>'
                    '<w:pgNumType w:start="1"/><w:type w:val="oddPage"/><w:cols w:num="2"/></w:sectPr>',
    'scripts.xml': p('\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645', '<w:bidi/><w:jc w:val="both"/>') +
    p('\u65e5\u672c\u8a9e\u306e\u6587\u7ae0') + p('\u041f\u0440\u0438\u0432\u0435\u0442'),
    'picture-without-part.xml': '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><a:graphic>'
                                '<a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="missing"/></pic:blipFill>'
                                '</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>',
    'fields.xml': '<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>'
                  '<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>1</w:t></w:r>'
                  '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>',
    'framed.xml': '<w:p><w:pPr><w:framePr w:w="2000" w:h="500" w:yAlign="bottom" w:hAnchor="page"/></w:pPr>'
                  '<w:r><w:t>ramme</w:t></w:r></w:p>' + p('tekst over'),
}


def make_documents():
    for name, body in DOCUMENTS.items():
        write('document_xml', name, doc(body))


# ---- whole packages

def package(body, extra=None, rels=''):
    parts = {
        '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                               'package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.'
                               'openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="'
                               'application/xml"/></Types>',
        '_rels/.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                       'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                       'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
        'word/_rels/document.xml.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
                                        'openxmlformats.org/package/2006/relationships">' + rels + '</Relationships>',
        'word/document.xml': doc(body),
    }
    parts.update(extra or {})
    import io
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return out.getvalue()


def make_packages():
    write('docx', 'answer.docx', package(DOCUMENTS['paragraphs.xml']))
    write('docx', 'table.docx', package(DOCUMENTS['table.xml']))
    write('docx', 'scripts.docx', package(DOCUMENTS['scripts.xml']))
    rel = ('<Relationship Id="p1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" '
           'Target="media/a.emf"/>')
    picture = ('<w:p><w:r><w:drawing><wp:inline><wp:extent cx="12700" cy="12700"/><a:graphic><a:graphicData><pic:pic>'
               '<pic:blipFill><a:blip r:embed="p1"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>'
               '</w:drawing></w:r></w:p>')
    write('docx', 'emf-in-a-point.docx',
          package(picture, {'word/media/a.emf': emf([RED_BRUSH, rect(0, 0, 1000, 1000)], 1000)}, rel))
    numbering = ('<w:numbering %s><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/>'
                 '<w:numFmt w:val="decimal"/><w:lvlText w:val="%%1."/></w:lvl></w:abstractNum><w:num w:numId="1">'
                 '<w:abstractNumId w:val="0"/></w:num></w:numbering>' % NS)
    item = p('punkt', '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>')
    write('docx', 'list.docx', package(item * 3, {'word/numbering.xml': numbering},
                                       '<Relationship Id="n" Type="http://schemas.openxmlformats.org/officeDocument/'
                                       '2006/relationships/numbering" Target="numbering.xml"/>'))


if __name__ == '__main__':
    make_emfs()
    make_documents()
    make_packages()
