# Writes a C++ source with one function returning a file's text: -DIN= -DOUT= -DFN= -DNS= -P
file(READ ${IN} text)
file(WRITE ${OUT}.tmp "// Generated; do not edit.\nnamespace ${NS} {\nconst char* ${FN}() {\n  return R\"zztext(${text})zztext\";\n}\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
