# Prints every well-formed SVG file under the folders given, read by Python's xml.etree, in
# the canonical form the XML reader test builds from its own tree: "F path", then per
# element "E tag", its attributes sorted as "A name=value" (namespace declarations count as
# attributes named by their prefix, or xmlns), "T text" of its own text with all white space
# removed, its children, and "/". Names lose their namespace; tab, line feed and carriage
# return in values read as blanks. Files that do not parse are listed as "F path SKIP".
import os
import sys
import xml.etree.ElementTree as ET


def local(name):
    return name.rsplit('}', 1)[-1] if name.startswith('{') else name


def esc(text):
    return text.replace('\\', '\\\\').replace('\t', ' ').replace('\n', ' ').replace('\r', ' ')


def canon(path, out):
    declared = {}
    pending = []
    root = None
    for event, item in ET.iterparse(path, events=('start-ns', 'start')):
        if event == 'start-ns':
            pending.append(item)
        else:
            if root is None:
                root = item
            declared[id(item)] = pending
            pending = []
    lines = []
    stack = [(root, False)]
    while stack:
        elem, done = stack.pop()
        if done:
            lines.append('/')
            continue
        lines.append('E ' + local(elem.tag))
        attrs = [(local(k), v) for k, v in elem.attrib.items()]
        for prefix, uri in declared.get(id(elem), []):
            attrs.append((prefix if prefix else 'xmlns', uri))
        for k, v in sorted(attrs):
            lines.append('A ' + esc(k) + '=' + esc(v))
        text = (elem.text or '') + ''.join(child.tail or '' for child in elem)
        text = ''.join(text.split())
        if text:
            lines.append('T ' + esc(text))
        stack.append((elem, True))
        for child in reversed(list(elem)):
            stack.append((child, False))
    out.append('F ' + path)
    out.extend(lines)


def main():
    files = []
    for folder in sys.argv[1:]:
        for base, _, names in os.walk(folder):
            files.extend(os.path.join(base, n) for n in names if n.endswith('.svg'))
    out = []
    for path in sorted(files):
        try:
            canon(path, out)
        except (ET.ParseError, UnicodeDecodeError, ValueError):
            out.append('F ' + path + ' SKIP')
    sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8', 'surrogateescape'))


main()
