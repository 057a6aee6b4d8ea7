# Writes a C++ source holding the CA bundle of the build machine, so the program carries its
# own list of trusted root certification authorities.
file(READ ${BUNDLE} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"#include \"service/ca_bundle.h\"\n\nnamespace tesvan::service {\nnamespace {\nconstexpr char kBundle[] = {${bytes} '\\0'};\n}\n\nstd::string_view embedded_ca_bundle() { return {kBundle, sizeof kBundle - 1}; }\n\n}  // namespace tesvan::service\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
