"""examples/kestav_handler.py in a Python process of its own: the records of
the configured module's sub-modules are written, with '%' as it was, the
others dropped, and a reload asked for by the handler takes effect.

    python_handler_test.py EXAMPLES_DIR LIBRARY
"""
import os
import re
import subprocess
import sys

examples, library = sys.argv[1], sys.argv[2]
config = "/tmp/kestav.conf"


def write_config(text):
    with open(config + ".new", "w") as f:
        f.write(text)
    os.chmod(config + ".new", 0o644)
    os.replace(config + ".new", config)


CHILD = r'''
import logging, sys
sys.path.insert(0, sys.argv[1])
from kestav_handler import KestavHandler
handler = KestavHandler("py", library=sys.argv[2], reload_by_signal=False)
root = logging.getLogger()
root.addHandler(handler)
root.setLevel(logging.DEBUG)
db = logging.getLogger("app.db")
db.info("pool %d%% full: %s", 90, "%s%n%d")
db.debug("below the threshold")
logging.getLogger("web").error("not a listed sub-module")
with open(sys.argv[3], "w") as f:
    f.write("py=outputto=/dev/stdout:level=DEBUG\n")
import os
os.replace(sys.argv[3], "/tmp/kestav.conf")
handler.reload()
db.debug("after the reload")
db.warning("nul \0 inside")
db.critical("bye")
handler.close()
'''

write_config("py=outputto=/dev/stdout:level=INFO:modules=app*\n")
try:
    r = subprocess.run([sys.executable, "-c", CHILD, examples, library, config + ".next"],
                       capture_output=True, text=True, timeout=60)
finally:
    os.remove(config)
stamp = r"\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] "
want = [
    ("INFO", 10, "pool 90% full: %s%n%d"),
    ("DEBUG", 18, "after the reload"),
    ("ERROR", 19, "nul \\0 inside"),
    ("CRIT", 20, "bye"),
]
lines = r.stdout.splitlines()
ok = r.returncode == 0 and r.stderr == "" and len(lines) == len(want)
for line, (level, no, text) in zip(lines, want):
    ok = ok and re.fullmatch(stamp + re.escape(f"{level}:(<string>,{no}) py.app.db: {text}"),
                             line) is not None
if not ok:
    print("exit", r.returncode, "\nstdout:\n" + r.stdout + "\nstderr:\n" + r.stderr)
    print("wanted:", want)
    sys.exit(1)
print("the handler's lines:", len(lines))
