add_library(ordalink_warnings INTERFACE)
# Designated initializers leave the members they skip at their defaults on
# purpose (option structs), which -Wextra would report.
target_compile_options(ordalink_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
