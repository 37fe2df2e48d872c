"""Waits until a colour shows in a region of the X screen and prints the wall-clock time it was seen.
Reads the region straight from the server (XGetImage) every few milliseconds, so a poll costs little
next to the program being timed. Usage: first_paint_poll.py X Y WIDTH HEIGHT RRGGBB TIMEOUT_S"""
import ctypes
import sys
import time

x, y, w, h = (int(v) for v in sys.argv[1:5])
want = int(sys.argv[5], 16)
deadline = time.time() + float(sys.argv[6])
xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
xlib.XDestroyImage = None  # a macro; the image's own destroy function is called below


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_uint8)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_char_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("no display")
root = xlib.XDefaultRootWindow(display)
ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF
while time.time() < deadline:
    seen = time.time()
    ptr = xlib.XGetImage(display, root, x, y, w, h, ALL_PLANES, ZPIXMAP)
    if ptr:
        image = ctypes.cast(ptr, ctypes.POINTER(XImage)).contents
        raw = ctypes.string_at(image.data, image.bytes_per_line * image.height)
        image.destroy_image(ptr)
        # 32 bits a pixel, little-endian BGRX.
        target = bytes(((want) & 0xFF, (want >> 8) & 0xFF, (want >> 16) & 0xFF))
        for row in range(h):
            line = raw[row * w * 4:(row + 1) * w * 4]
            if any(line[i:i + 3] == target for i in range(0, len(line), 4)):
                print(f"{seen:.6f}")
                sys.exit(0)
    time.sleep(0.01)
sys.exit(1)
