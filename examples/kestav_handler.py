"""A logging.Handler that hands Python's log records to libkestav.

    import logging
    from kestav_handler import KestavHandler

    logging.getLogger().addHandler(KestavHandler("app"))
    logging.getLogger("app.db").warning("pool %d%% full", 90)

The handler's module is the configuration row's name, the record's logger
name its sub-module, and the record's file and line the source position.
Python formats the message; the library gets it as the one argument of "%s",
never as a format, so a '%' in a message or a logger name is written as it is.
"""
import ctypes
import ctypes.util
import logging


def kestav_level(levelno):
    """Python's levels on the library's four: WARNING is an ERROR."""
    if levelno < logging.INFO:
        return 1  # DEBUG
    if levelno < logging.WARNING:
        return 2  # INFO
    if levelno < logging.CRITICAL:
        return 3  # ERROR
    return 4  # CRIT


def c_text(text):
    # A C string ends at its first NUL byte: one inside the text is shown.
    return text.encode("utf-8", "backslashreplace").replace(b"\0", b"\\0")


class KestavHandler(logging.Handler):
    """Logs each record through _kestav; close() releases the library.

    reload_by_signal=False initialises the library without taking SIGUSR2
    (kestav_init_no_signal); call reload() to have the file read again.
    """

    def __init__(self, module, library=None, reload_by_signal=True):
        super().__init__()
        self._lib = ctypes.CDLL(library or ctypes.util.find_library("kestav") or "libkestav.so.1")
        self._module = c_text(module)
        init = self._lib.kestav_init if reload_by_signal else self._lib.kestav_init_no_signal
        init.restype = ctypes.c_int32
        if init() != 0:
            raise OSError("kestav_init failed: SIGUSR2 has a handler of the program's own")
        self._log = self._lib._kestav
        self._log.restype = ctypes.c_int32
        self._open = True

    def emit(self, record):
        try:
            message = c_text(self.format(record))
            submodule = None if record.name == "root" else c_text(record.name)
            # Every argument typed: _kestav is variadic, so ctypes must not guess.
            self._log(ctypes.c_char_p(c_text(record.filename)), ctypes.c_int32(record.lineno),
                      ctypes.c_char_p(self._module), ctypes.c_char_p(submodule),
                      ctypes.c_uint32(kestav_level(record.levelno)), ctypes.c_char_p(b"%s"),
                      ctypes.c_char_p(message))
        except Exception:
            self.handleError(record)

    def reload(self):
        """Asks for a reload, as SIGUSR2 does; the next record's call serves it."""
        self._lib.kestav_request_reload()

    def close(self):
        if self._open:
            self._open = False
            self._lib.kestav_uninit()
        super().close()
