# cmake -DFIRST=<file> -DSECOND=<file> -DOUT=<file> -P JoinText.cmake: writes FIRST's text and then
# SECOND's to OUT, byte for byte (td_embed_text's PRELUDE).
file(READ ${FIRST} first)
file(READ ${SECOND} second)
file(WRITE ${OUT} "${first}${second}")
