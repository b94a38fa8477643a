"""What a terminal makes of a log: the bytes of a file through pyte's
VT100/ECMA-48 emulator, as `cat` hands them to a terminal (the tty adds a
carriage return to each newline), either one that reads UTF-8 or one with an
8-bit character set, to which the bytes 0x80 to 0x9f are the C1 controls.

    render.py utf8|8bit FILE

Prints, one line each, every event that is not plain text (writing
characters, a newline, a tab) and every row of the screen that is not the
file's line drawn as plain text, tabs at every 8th column; nothing when the
text did nothing to the terminal but show itself, line for line.
"""
import sys

import pyte

mode, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    data = f.read()

PLAIN = {"draw", "linefeed", "carriage_return", "tab"}
said = []


class Recorder:
    """The screen as the stream sees it: each event but the plain ones noted
    before the screen acts on it (the screen's own calls go unnoted)."""

    def __init__(self, screen):
        self.screen = screen

    def __getattr__(self, name):
        act = getattr(self.screen, name)
        if name not in pyte.Stream.events or name in PLAIN:
            return act

        def event(*args, **kwargs):
            said.append("event %s %r" % (name, args))
            return act(*args, **kwargs)
        return event


text = data.decode("utf-8" if mode == "utf8" else "latin-1", errors="replace")
lines = text.split("\n")
if lines and lines[-1] == "":
    lines.pop()
wanted = [line.expandtabs(8) for line in lines]
screen = pyte.Screen(max([len(w) for w in wanted] + [1]) + 8, len(wanted) + 1)
stream = pyte.ByteStream(Recorder(screen))
if mode != "utf8":
    stream.use_utf8 = False
stream.feed(data.replace(b"\n", b"\r\n"))

for row, want in enumerate(wanted):
    shown = screen.display[row].rstrip()
    if shown != want.rstrip():
        said.append("row %d shows %r, not %r" % (row, shown, want))
if screen.title or screen.icon_name:
    said.append("title %r, icon name %r" % (screen.title, screen.icon_name))
print("\n".join(said[:40]), end="\n" if said else "")
