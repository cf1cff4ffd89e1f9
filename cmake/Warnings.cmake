# Warnings and floating-point rules shared by every target of the project.
#
# -ffp-contract=off: a fused multiply-add rounds once where the arithmetic rounds
# twice, which changes result bytes; results must not depend on the compiler's
# choice. Never build with -ffast-math for the same reason.
add_library(qv_build_flags INTERFACE)
target_compile_options(qv_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wcast-align -Wnull-dereference
  -ffp-contract=off
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
