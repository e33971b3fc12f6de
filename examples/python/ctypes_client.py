#!/usr/bin/env python3
"""A client in Python, through the C interface and ctypes alone: connects to the IServer
server, takes its error server and reports one error.

    ctypes_client.py LIBRARY

LIBRARY is the path of libtavkscannererror_c.so (on Windows tavkscannererror_c.dll). Prints
"client: Report(4711) answered <count>"; exits 1 with the status and its text on a failure.
"""
import ctypes
import sys

OK = 0

lib = ctypes.CDLL(sys.argv[1])  # cdecl everywhere, Windows included: CDLL, not WinDLL
lib.tavkscan_connect.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.tavkscan_client_get.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
lib.tavkscan_error_server_report.argtypes = [
    ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_int)]
lib.tavkscan_client_release.argtypes = [ctypes.c_void_p]
lib.tavkscan_error_server_release.argtypes = [ctypes.c_void_p]
lib.tavkscan_status_text.restype = ctypes.c_char_p
lib.tavkscan_last_error_text.restype = ctypes.c_char_p


def check(status, what):
    if status != OK:
        sys.exit("client: %s failed: %s: %s" % (
            what, lib.tavkscan_status_text(status).decode(),
            lib.tavkscan_last_error_text().decode()))


client = ctypes.c_void_p()
check(lib.tavkscan_connect(None, ctypes.byref(client)), "connect")
errors = ctypes.c_void_p()
check(lib.tavkscan_client_get(client, ctypes.byref(errors)), "get")
text = "paper jam".encode()
count = ctypes.c_int()
check(lib.tavkscan_error_server_report(errors, 4711, text, len(text), ctypes.byref(count)),
      "report")
print("client: Report(4711) answered %d" % count.value)
lib.tavkscan_error_server_release(errors)
lib.tavkscan_client_release(client)
