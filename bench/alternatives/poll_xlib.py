#!/usr/bin/python3
# The polling script people write with python3-xlib: read one pixel, press B while it shows
# the colour 17, 34, 51, release it otherwise. Usage: poll_xlib.py X Y
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest

x, y = int(sys.argv[1]), int(sys.argv[2])
d = display.Display()
root = d.screen().root
key = d.keysym_to_keycode(XK.string_to_keysym("b"))
down = False
while True:
    pixel = root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    hit = (pixel[2], pixel[1], pixel[0]) == (17, 34, 51)
    if hit != down:
        xtest.fake_input(d, X.KeyPress if hit else X.KeyRelease, key)
        d.sync()
        down = hit
    time.sleep(0.001)
