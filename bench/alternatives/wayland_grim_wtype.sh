#!/bin/sh
# What users of wlroots desktops write today: a loop that copies one pixel with grim and
# taps a key with wtype when it is red, once per change. Watches (100, 100), taps T.
last=""
while :; do
  pixel=$(grim -g "100,100 1x1" -t ppm - | tail -c 3 | od -An -tx1 | tr -d ' \n')
  if [ "$pixel" = "ff0000" ] && [ "$last" != "ff0000" ]; then
    wtype -k t
  fi
  last=$pixel
done
