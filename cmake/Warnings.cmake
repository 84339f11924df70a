add_library(ordalink_warnings INTERFACE)
target_compile_options(ordalink_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
