#!/usr/bin/python3
# The polling script people write with python3-xlib: read the pixels, press B while the
# first shows the colour 17, 34, 51, release it otherwise, sleep 1 ms, again.
# Usage: poll_xlib.py X Y [PIXELS]   (the other pixels are spread over the screen)
import random
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest

x, y = int(sys.argv[1]), int(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
random.seed(5)
points = [(x, y)] + [(random.randrange(1400), random.randrange(1080)) for _ in range(count - 1)]
d = display.Display()
root = d.screen().root
key = d.keysym_to_keycode(XK.string_to_keysym("b"))
down = False
while True:
    pixels = [root.get_image(px, py, 1, 1, X.ZPixmap, 0xFFFFFFFF).data for px, py in points]
    hit = (pixels[0][2], pixels[0][1], pixels[0][0]) == (17, 34, 51)
    if hit != down:
        xtest.fake_input(d, X.KeyPress if hit else X.KeyRelease, key)
        d.sync()
        down = hit
    time.sleep(0.001)
