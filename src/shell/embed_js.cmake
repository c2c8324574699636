# Turns bridge.js into a C++ source holding its text (cmake -DIN=... -DOUT=... -P embed_js.cmake).
file(READ "${IN}" content)
file(WRITE "${OUT}.tmp" "// Generated from bridge.js. Do not edit.\nextern const char* const orvex_bridge_js;\nconst char* const orvex_bridge_js = R\"ORVEXBRIDGE(${content})ORVEXBRIDGE\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
