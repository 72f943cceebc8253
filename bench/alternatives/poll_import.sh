#!/bin/sh
# The shell loop people write with ImageMagick's import and xdotool: read one pixel, press B
# while it shows the colour 17, 34, 51, release it otherwise. Usage: poll_import.sh X Y
x=$1
y=$2
down=0
while :; do
  colour=$(import -silent -window root -crop "1x1+$x+$y" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}' | head -n 1)
  if [ "$colour" = "#112233" ]; then
    [ $down = 0 ] && xdotool keydown b && down=1
  else
    [ $down = 1 ] && xdotool keyup b && down=0
  fi
done
